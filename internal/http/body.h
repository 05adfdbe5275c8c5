// When the first bytes of a probe's body are in: the rule both builds'
// probes share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zun::http {

// Whether the body's bytes so far are all a probe waits for: limit bytes,
// or the whole body as the head (the header lines of the final answer)
// tells it: its Content-Length, or the last chunk of a chunked body. A body
// the head gives no end for is read until limit bytes or the connection's
// end.
bool bodyEnough(std::string_view head, std::string_view body, size_t limit);

// The value of the Server header among the header lines of an answer
// (each ended by a line feed); "" when there is none.
std::string ServerHeader(std::string_view head);
// The value of the Location header, bounded the same way; "" for none.
std::string LocationHeader(std::string_view head);

}  // namespace zun::http
