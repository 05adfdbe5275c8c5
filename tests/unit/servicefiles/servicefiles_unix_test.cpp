#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "../testutil.h"
#include "servicefiles/servicefiles.h"

namespace zun::servicefiles {
namespace {

using testutil::readText;
using testutil::TempDir;
using testutil::writeText;

// Every regular file under the folder, relative, in sorted order.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kPublic = {"public/assets/css/app.css", "public/assets/js/app.js",
                                          "public/example.html", "public/index.html"};

std::vector<std::string> with(std::vector<std::string> extra) {
  extra.insert(extra.end(), kPublic.begin(), kPublic.end());
  std::sort(extra.begin(), extra.end());
  return extra;
}

TEST(Create, FilesOfEveryType) {
  struct Case {
    std::string type;
    std::string title;
    std::vector<std::string> files;
    std::string gitignore;
  };
  for (const auto& c : std::vector<Case>{
           {"static", "ZUN Static Site Ready", with({".gitignore"}), ".DS_Store\nThumbs.db\n"},
           {"php", "ZUN PHP Site Ready", with({".gitignore", "public/index.php"}), ".DS_Store\nThumbs.db\n"},
           {"node", "ZUN Node Service Ready", with({".gitignore", "app.js", "package.json"}),
            "node_modules/\n.env\n*.log\nlogs/\ndist/\nbuild/\ncoverage/\n.cache/\n.tmp/\n"},
           {"go", "ZUN Go Service Ready", with({".gitignore", "go.mod", "main.go"}),
            "/app\n/app.exe\n.env\n*.log\nlogs/\n"},
           {"python", "ZUN Python Service Ready", with({".gitignore", "app.py", "requirements.txt"}),
            "__pycache__/\n*.pyc\n.venv/\n.env\n*.log\nlogs/\n"},
       }) {
    TempDir dir;
    std::string svc = dir / "domains/com-example/web";
    ASSERT_FALSE(Create(svc, "web", 3456, c.type)) << c.type;
    EXPECT_EQ(filesUnder(svc), c.files) << c.type;
    EXPECT_EQ(readText(svc + "/.gitignore"), c.gitignore) << c.type;
    std::string index = readText(svc + "/public/index.html");
    EXPECT_NE(index.find("<title>" + c.title + "</title>"), std::string::npos) << c.type;
    EXPECT_NE(index.find("<h1>" + c.title + "</h1>"), std::string::npos) << c.type;
    EXPECT_NE(index.find("<p>Service: web</p>"), std::string::npos) << c.type;
    EXPECT_NE(readText(svc + "/public/example.html").find("<title>" + c.title + " Example</title>"),
              std::string::npos);
    // Only programs use the port.
    bool program = c.type == "node" || c.type == "go" || c.type == "python";
    for (const auto& f : c.files) {
      if (!program) {
        EXPECT_EQ(readText(svc + "/" + f).find("3456"), std::string::npos) << c.type << " " << f;
      }
      struct stat st {};
      ASSERT_EQ(stat((svc + "/" + f).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << f;
    }
  }
}

TEST(Create, PublicPages) {
  EXPECT_EQ(publicHTML("ZUN Node Service Ready", "api"),
            "<!doctype html>\n"
            "<html lang=\"en\">\n"
            "<head>\n"
            "  <meta charset=\"utf-8\">\n"
            "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "  <title>ZUN Node Service Ready</title>\n"
            "  <link rel=\"stylesheet\" href=\"/assets/css/app.css\">\n"
            "</head>\n"
            "<body>\n"
            "  <main>\n"
            "    <h1>ZUN Node Service Ready</h1>\n"
            "    <p>Service: api</p>\n"
            "  </main>\n"
            "  <script src=\"/assets/js/app.js\"></script>\n"
            "</body>\n"
            "</html>\n");
  std::string example = exampleHTML("ZUN Go Service Ready");
  EXPECT_NE(example.find("<h1>Example Page</h1>\n    <p>This file lives in public/example.html.</p>"),
            std::string::npos);
  EXPECT_NE(example.find("href=\"/assets/css/app.css\""), std::string::npos);
  EXPECT_EQ(example.find("<script"), std::string::npos);
  TempDir dir;
  ASSERT_FALSE(createPublicHTML(dir / "public", "api", "T"));
  EXPECT_EQ(readText(dir / "public/assets/js/app.js"), "console.log(\"ZUN service ready\");\n");
  std::string css = readText(dir / "public/assets/css/app.css");
  EXPECT_NE(css.find("font-family: system-ui, sans-serif;"), std::string::npos);
  EXPECT_NE(css.find("margin: 40px;"), std::string::npos);
  EXPECT_NE(css.find("main {\n  max-width: 720px;\n}"), std::string::npos);
}

TEST(Create, ProjectFiles) {
  EXPECT_EQ(packageJSON("api"),
            "{\n"
            "  \"name\": \"api\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"private\": true,\n"
            "  \"scripts\": {\n"
            "    \"dev\": \"node --watch app.js\",\n"
            "    \"start\": \"node app.js\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(goModFile("api"), "module api\n\ngo 1.21\n");
  TempDir dir;
  ASSERT_FALSE(Create(dir / "py", "py", 3000, "python"));
  EXPECT_EQ(readText(dir / "py/requirements.txt"), "");
  // The name is a quoted literal and the port the fallback of each program.
  EXPECT_NE(nodeAppSource("api", 3100).find("const SERVICE = \"api\";\nconst PORT = process.env.PORT || 3100;"),
            std::string::npos);
  EXPECT_NE(goMainSource("api", 3100).find("const service = \"api\"\n"), std::string::npos);
  EXPECT_NE(goMainSource("api", 3100).find("port := 3100\n"), std::string::npos);
  EXPECT_NE(pythonAppSource("api", 3100).find("SERVICE = \"api\"\nPORT = int(os.environ.get(\"PORT\") or 3100)"),
            std::string::npos);
  EXPECT_NE(phpIndex("shop").find("$service = \"shop\";"), std::string::npos);
}

TEST(Create, ExistingFilesAreKept) {
  TempDir dir;
  std::string svc = dir / "api";
  writeText(svc + "/app.js", "mine\n");
  writeText(svc + "/public/index.html", "my page\n");
  ASSERT_FALSE(Create(svc, "api", 3000, "node"));
  EXPECT_EQ(readText(svc + "/app.js"), "mine\n");
  EXPECT_EQ(readText(svc + "/public/index.html"), "my page\n");
  EXPECT_EQ(filesUnder(svc), with({".gitignore", "app.js", "package.json"}));
  // Any kind of entry counts as present, a dangling link included.
  std::filesystem::create_symlink(dir / "nowhere", dir / "link");
  ASSERT_FALSE(writeIfAbsent(dir / "link", "x"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(Create, Failures) {
  TempDir dir;
  auto err = Create(dir / "svc", "svc", 3000, "ruby");
  EXPECT_EQ(err.Message(), "unknown template: ruby");
  EXPECT_FALSE(std::filesystem::exists(dir / "svc"));
  // A file where a folder must go: the error of the operating system, and
  // the files before it stay.
  writeText(dir / "svc/public/assets", "in the way");
  err = Create(dir / "svc", "svc", 3000, "static");
  EXPECT_EQ(err.Message(), "mkdir " + (dir / "svc/public/assets") + ": not a directory");
  EXPECT_TRUE(std::filesystem::exists(dir / "svc/public/example.html"));
  EXPECT_FALSE(std::filesystem::exists(dir / "svc/.gitignore"));
}

// A file that cannot be written whole (here a file-size limit stands in for
// a full disk) is not left behind half written.
TEST(Create, NoPartialFileWhenAWriteFails) {
  TempDir dir;
  std::string svc = dir / "api";
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1024;  // the public pages fit, app.js does not
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto err = Create(svc, "api", 3000, "node");
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  // The file is written beside itself and renamed into place once whole.
  EXPECT_TRUE(err.Message().starts_with("write " + svc + "/.zun-tmp-")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(": file too large")) << err.Message();
  EXPECT_EQ(filesUnder(svc), kPublic);
  ASSERT_FALSE(Create(svc, "api", 3000, "node"));
  EXPECT_EQ(readText(svc + "/app.js"), nodeAppSource("api", 3000));
}

}  // namespace
}  // namespace zun::servicefiles
