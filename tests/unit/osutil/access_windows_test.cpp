// Whether an access list lets every local account read a file: lists given
// in the system's text form, and a file whose list the test sets.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "../testutil.h"
#include "osutil/access_windows.h"
#include "osutil/osutil.h"
#include "osutil/security_windows.h"

namespace zun::osutil {
namespace {

using testutil::TempDir;
using testutil::widen;

// A descriptor from its text form, freed with the object.
class Descriptor {
 public:
  explicit Descriptor(const std::string& sddl) {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd_, nullptr);
  }
  ~Descriptor() { LocalFree(sd_); }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

TEST(Access, WhichListsLetEveryLocalAccountRead) {
  // WD Everyone, AU Authenticated Users, BU Users, SY SYSTEM, BA
  // Administrators; FA all, FR read, FW write, GR generic read.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)", false},
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", true},
      {"D:P(A;;FA;;;SY)(A;;GR;;;WD)", true},
      {"D:(A;ID;FA;;;AU)", true},
      {"D:P(A;;FW;;;BU)", false},                    // writing alone is not reading
      {"D:P(A;OICIIO;FR;;;BU)(A;;FA;;;SY)", false},  // passed to children only
      {"D:P(D;;FR;;;WD)(A;;FR;;;BU)", false},        // denied before it is granted
      {"D:P(A;;FR;;;BU)(D;;FR;;;WD)", true},         // granted before it is denied
      {"D:P", false},                                // an empty list lets no one in
  };
  for (const auto& [sddl, open] : cases) {
    Descriptor sd(sddl);
    ASSERT_NE(sd.get(), nullptr) << sddl;
    EXPECT_EQ(AdmitsLocalUsers(sd.get()), open) << sddl;
  }
  // No list at all lets everyone in.
  SECURITY_DESCRIPTOR none;
  ASSERT_TRUE(InitializeSecurityDescriptor(&none, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&none, TRUE, nullptr, FALSE));
  EXPECT_TRUE(AdmitsLocalUsers(&none));
}

// A workspace root keeps a protected list that lets no local account read;
// any other (earlier versions' with Users reading, an inherited one) is
// replaced by the program's own.
TEST(Access, WhichWorkspaceRootListsStay) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", false},
      {"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
      {"D:AI(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)", false},
      // The root itself closed, but every file made below readable by all.
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FR;;;BU)", false},
      {"D:P(A;OICI;FA;;;SY)(A;CIIO;GR;;;WD)", false},
  };
  for (const auto& [sddl, stays] : cases) {
    Descriptor sd(sddl);
    ASSERT_NE(sd.get(), nullptr) << sddl;
    EXPECT_EQ(WorkspaceRootListStays(sd.get()), stays) << sddl;
  }
}

// The list the program gives a private file keeps local accounts out; one
// that admits Users, set on the file, is found.
TEST(Access, TheFilesOwnList) {
  TempDir dir;
  std::string file = dir / "main.env";
  ASSERT_FALSE(WriteFile(file, "x", 0600));
  auto closed = FileAdmitsLocalUsers(file);
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_FALSE(*closed);

  Descriptor open("D:P(A;;FA;;;SY)(A;;FR;;;BU)");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(open.get(), &present, &dacl, &defaulted));
  ASSERT_EQ(SetNamedSecurityInfoW(widen(file).data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  auto admits = FileAdmitsLocalUsers(file);
  ASSERT_TRUE(admits) << admits.error().Message();
  EXPECT_TRUE(*admits);

  auto missing = FileAdmitsLocalUsers(dir / "none.env");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::IsNotExist(missing.error())) << missing.error().Message();
}

}  // namespace
}  // namespace zun::osutil
