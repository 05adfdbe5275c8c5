/*
 * Checks the error helpers: a default Error is false with empty text, and Errorf's %w both prints
 * a cause and wraps it, while %v only prints it. Is and IsErrno look through wrapped causes by
 * identity, and operating-system errors read in lower case. Result holds either a value or an
 * Error.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zun::errors {
namespace {

// One shared value for the identity checks; a second New with the same text is a different error.
const Error kSentinel = New("sentinel happened");

TEST(Error, NoErrorIsFalse) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(Is(none, kSentinel));
}

TEST(Errorf, WrapsCausesSoIdentitySurvives) {
  // Two causes in one format string; both stay findable through the outer wrap below.
  Error inner = Errorf("%w (could not lock %s): %w", kSentinel, "/x/.zun.lock", FromErrno(EAGAIN));
  EXPECT_EQ(inner.Message(),
            "sentinel happened (could not lock /x/.zun.lock): resource temporarily unavailable");
  Error outer = Errorf("loading: %w", inner);
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_TRUE(IsErrno(outer, EAGAIN));
  // EAGAIN is no permission errno, so this check on the same chain stays false.
  EXPECT_FALSE(IsPermission(outer));
  // %v prints the message but does not wrap.
  Error printed = Errorf("seen: %v", kSentinel);
  EXPECT_EQ(printed.Message(), "seen: sentinel happened");
  EXPECT_FALSE(Is(printed, kSentinel));
  // Equal text is not identity.
  EXPECT_FALSE(Is(New("sentinel happened"), kSentinel));
}

TEST(OperatingSystemErrors, ReadLowerCase) {
  EXPECT_EQ(PathError("open", "/x", ENOENT).Message(), "open /x: no such file or directory");
  EXPECT_EQ(PathError("read", "/etc", EISDIR).Message(), "read /etc: is a directory");
  EXPECT_EQ(PathError("open", "/root/a", EACCES).Message(), "open /root/a: permission denied");
  EXPECT_EQ(LinkError("rename", "/a", "/b", EXDEV).Message(), "rename /a /b: invalid cross-device link");
  EXPECT_EQ(ErrnoText(ENOSPC), "no space left on device");
  EXPECT_TRUE(IsPermission(Errorf("cannot write: %w", PathError("open", "/x", EPERM))));
  EXPECT_TRUE(IsNotExist(PathError("open", "/x", ENOENT)));
  EXPECT_TRUE(IsErrno(Errorf("a: %w", PathError("open", "/x", EACCES)), EACCES));
}

TEST(Result, CarriesValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Fail(New("nope"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "nope");
}

}  // namespace
}  // namespace zun::errors
