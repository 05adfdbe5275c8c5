// The otherwise empty source a precompiled header is built from.
