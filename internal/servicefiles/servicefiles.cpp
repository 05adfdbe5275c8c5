/*
 * Builds the starter files of a new service from fixed templates and writes them under the service
 * folder. Create picks the type's row in kTypes, makes the folder, writes the public page set
 * through createPublicHTML, then the type's own program files and last a .gitignore. Every file
 * goes through writeIfAbsent, so a path that already exists is skipped rather than overwritten.
 * The templates carry {{NAME}} placeholders that render::Render fills: values bound for HTML pass
 * through htmlEscape, and values bound for program source pass through strfmt::Quote. The first
 * write that fails ends the run, and the files already written stay.
 */
#include "servicefiles.h"

#include "domainmodel/names.h"
#include "jsonio/jsonio.h"
#include "osutil/osutil.h"
#include "pathutil/pathutil.h"
#include "render/render.h"
#include "strfmt/strfmt.h"

namespace zun::servicefiles {

namespace {

// Replaces the five characters that are special in HTML text and attribute values with entities
// and copies every other byte unchanged. For example, Tom & "Jo" becomes Tom &amp; &#34;Jo&#34;,
// so a title cannot open a tag or end the title element.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The landing page of every type. {{TITLE}} appears twice and both places get the same escaped
// title, and {{SERVICE}} gets the escaped service name. It links the stylesheet and script that
// createPublicHTML writes beside it under assets.
const char kPublicHTML[] = R"(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{{TITLE}}</title>
  <link rel="stylesheet" href="/assets/css/app.css">
</head>
<body>
  <main>
    <h1>{{TITLE}}</h1>
    <p>Service: {{SERVICE}}</p>
  </main>
  <script src="/assets/js/app.js"></script>
</body>
</html>
)";

// A second page with only the title filled in, written as public/example.html.
const char kExampleHTML[] = R"(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{{TITLE}} Example</title>
  <link rel="stylesheet" href="/assets/css/app.css">
</head>
<body>
  <main>
    <h1>Example Page</h1>
    <p>This file lives in public/example.html.</p>
  </main>
</body>
</html>
)";

// Written as public/assets/css/app.css as it stands; it has no placeholders.
const char kAppCSS[] = R"(body {
  font-family: system-ui, sans-serif;
  margin: 40px;
}

main {
  max-width: 720px;
}
)";

// Written as public/assets/js/app.js; it only logs one line in the browser console.
const char kAppJS[] = "console.log(\"ZUN service ready\");\n";

// The node program written as app.js. {{SERVICE}} takes a quoted string literal and {{PORT}} a
// bare number, so the port is only a default that the PORT environment variable overrides. A
// request goes to /health first, then /api/, then the public folder when it exists, and otherwise
// gets a ready message.
const char kNodeApp[] = R"JS(const http = require("http");
const fs = require("fs");
const path = require("path");

const SERVICE = {{SERVICE}};
const PORT = process.env.PORT || {{PORT}};
const PUBLIC_DIR = path.join(__dirname, "public");

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "application/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json; charset=utf-8",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".jpeg": "image/jpeg",
  ".svg": "image/svg+xml",
  ".ico": "image/x-icon",
};

function sendJSON(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json; charset=utf-8" });
  res.end(JSON.stringify(body));
}

function sendText(res, status, text) {
  res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8" });
  res.end(text);
}

// Serves a file of the public folder. The request path is joined to the
// folder and normalised; whatever then lies outside the folder is refused.
function serveStatic(res, urlPath) {
  const file = path.join(PUBLIC_DIR, urlPath);
  if (file !== PUBLIC_DIR && !file.startsWith(PUBLIC_DIR + path.sep)) {
    sendText(res, 403, "Forbidden");
    return;
  }
  try {
    let target = file;
    if (fs.statSync(target).isDirectory()) target = path.join(target, "index.html");
    const data = fs.readFileSync(target);
    const type = CONTENT_TYPES[path.extname(target).toLowerCase()] || "application/octet-stream";
    res.writeHead(200, { "Content-Type": type });
    res.end(data);
  } catch (err) {
    sendText(res, 404, "Not Found");
  }
}

const server = http.createServer((req, res) => {
  let urlPath;
  try {
    urlPath = decodeURIComponent((req.url || "/").split("?")[0]);
  } catch (err) {
    sendText(res, 400, "Bad Request");
    return;
  }
  if (urlPath === "/health") {
    sendJSON(res, 200, { ok: true, service: SERVICE });
  } else if (urlPath.startsWith("/api/")) {
    sendJSON(res, 200, { service: SERVICE, path: urlPath });
  } else if (fs.existsSync(PUBLIC_DIR)) {
    serveStatic(res, urlPath);
  } else {
    sendJSON(res, 200, { service: SERVICE, message: "ZUN Node service ready" });
  }
});

server.listen(PORT, () => {
  console.log(SERVICE + " listening on port " + PORT);
});
)JS";

// The Go program written as main.go, filled like the node one. A PORT value is used only when it
// parses as a positive integer. Static files come from public relative to the working folder, made
// absolute once at start.
const char kGoMain[] = R"GO(package main

import (
	"encoding/json"
	"log"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
)

const service = {{SERVICE}}

type healthReply struct {
	OK      bool   `json:"ok"`
	Service string `json:"service"`
}

type apiReply struct {
	Service string `json:"service"`
	Path    string `json:"path"`
}

type readyReply struct {
	Service string `json:"service"`
	Message string `json:"message"`
}

func writeJSON(w http.ResponseWriter, body interface{}) {
	w.Header().Set("Content-Type", "application/json; charset=utf-8")
	w.WriteHeader(http.StatusOK)
	_ = json.NewEncoder(w).Encode(body)
}

// serveStatic serves a file of the public folder. The request path is
// joined to the folder and cleaned; whatever then lies outside the folder is
// refused.
func serveStatic(w http.ResponseWriter, r *http.Request, public string) {
	name := filepath.Join(public, filepath.FromSlash(r.URL.Path))
	if name != public && !strings.HasPrefix(name, public+string(filepath.Separator)) {
		http.Error(w, "Forbidden", http.StatusForbidden)
		return
	}
	info, err := os.Stat(name)
	if err == nil && info.IsDir() {
		name = filepath.Join(name, "index.html")
		info, err = os.Stat(name)
	}
	if err != nil || info.IsDir() {
		http.NotFound(w, r)
		return
	}
	f, err := os.Open(name)
	if err != nil {
		http.NotFound(w, r)
		return
	}
	defer f.Close()
	http.ServeContent(w, r, info.Name(), info.ModTime(), f)
}

func main() {
	port := {{PORT}}
	if p, err := strconv.Atoi(os.Getenv("PORT")); err == nil && p > 0 {
		port = p
	}
	public, err := filepath.Abs("public")
	if err != nil {
		log.Fatal(err)
	}
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		switch {
		case r.URL.Path == "/health":
			writeJSON(w, healthReply{OK: true, Service: service})
		case strings.HasPrefix(r.URL.Path, "/api/"):
			writeJSON(w, apiReply{Service: service, Path: r.URL.Path})
		default:
			if info, err := os.Stat(public); err == nil && info.IsDir() {
				serveStatic(w, r, public)
				return
			}
			writeJSON(w, readyReply{Service: service, Message: "ZUN Go service ready"})
		}
	})
	addr := ":" + strconv.Itoa(port)
	log.Printf("%s listening on %s", service, addr)
	log.Fatal(http.ListenAndServe(addr, handler))
}
)GO";

// The Python program written as app.py. A PORT that is set but empty falls back to the rendered
// default. A path that matches no public file gets the ready message, with 200 for / and 404 for
// any other path.
const char kPythonApp[] = R"PY(import json
import mimetypes
import os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

SERVICE = {{SERVICE}}
PORT = int(os.environ.get("PORT") or {{PORT}})
PUBLIC_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "public")


class Handler(BaseHTTPRequestHandler):
    def send_body(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, status, payload):
        self.send_body(status, json.dumps(payload).encode("utf-8"), "application/json; charset=utf-8")

    # Sends a file of the public folder; False when there is none to send.
    # The decoded path is joined to the folder and normalised, and whatever
    # then lies outside the folder is refused.
    def send_public(self, path):
        if not os.path.isdir(PUBLIC_DIR):
            return False
        rel = "index.html" if path == "/" else unquote(path).lstrip("/")
        target = os.path.normpath(os.path.join(PUBLIC_DIR, rel))
        if os.path.commonpath([PUBLIC_DIR, target]) != PUBLIC_DIR:
            self.send_body(403, b"Forbidden", "text/plain; charset=utf-8")
            return True
        if not os.path.isfile(target):
            return False
        try:
            with open(target, "rb") as f:
                data = f.read()
        except OSError:
            return False
        self.send_body(200, data, mimetypes.guess_type(target)[0] or "application/octet-stream")
        return True

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/health":
            self.send_json(200, {"ok": True, "service": SERVICE})
        elif path.startswith("/api/"):
            self.send_json(200, {"service": SERVICE, "path": path})
        elif not self.send_public(path):
            self.send_json(200 if path == "/" else 404, {"service": SERVICE, "message": "ZUN Python service ready"})


if __name__ == "__main__":
    server = ThreadingHTTPServer(("0.0.0.0", PORT), Handler)
    print(SERVICE + " listening on :" + str(PORT), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
)PY";

// Written as public/index.php. {{SERVICE}} becomes a PHP string literal assigned to $service,
// which goes through htmlspecialchars before it appears in the page.
const char kPHPIndex[] = R"PHP(<?php
header('Content-Type: text/html; charset=utf-8');
$service = {{SERVICE}};
$name = htmlspecialchars($service, ENT_QUOTES, 'UTF-8');
?>
<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>ZUN PHP <?= $name ?></title>
  <link rel="stylesheet" href="/assets/css/app.css">
</head>
<body>
  <main>
    <h1>ZUN PHP Service Ready</h1>
    <p>Service: <?= $name ?></p>
  </main>
</body>
</html>
)PHP";

// Plain constants, so that no command pays for building the table at start.
struct StarterType {
  // Compared exactly with the template name that Create receives.
  const char* type;
  // Fills the public pages' {{TITLE}} through createPublicHTML.
  const char* title;
  // The whole content of the service's .gitignore, which Create writes last.
  const char* gitignore;
};

// One row per template name. A name that Create accepts must appear both here and in
// domainmodel::IsValidTemplate.
const StarterType kTypes[] = {
    {"static", "ZUN Static Site Ready", ".DS_Store\nThumbs.db\n"},
    {"php", "ZUN PHP Site Ready", ".DS_Store\nThumbs.db\n"},
    {"node", "ZUN Node Service Ready",
     "node_modules/\n.env\n*.log\nlogs/\ndist/\nbuild/\ncoverage/\n.cache/\n.tmp/\n"},
    {"go", "ZUN Go Service Ready", "/app\n/app.exe\n.env\n*.log\nlogs/\n"},
    {"python", "ZUN Python Service Ready", "__pycache__/\n*.pyc\n.venv/\n.env\n*.log\nlogs/\n"},
};

}  // namespace

std::string publicHTML(const std::string& title, const std::string& service) {
  return render::Render(kPublicHTML, {{"TITLE", htmlEscape(title)}, {"SERVICE", htmlEscape(service)}});
}

std::string exampleHTML(const std::string& title) { return render::Render(kExampleHTML, {{"TITLE", htmlEscape(title)}}); }

// The service name goes in as a quoted string literal, not as bare code; the port goes in as
// decimal digits, e.g. 3000.
std::string nodeAppSource(const std::string& service, int port) {
  return render::Render(kNodeApp, {{"SERVICE", strfmt::Quote(service)}, {"PORT", std::to_string(port)}});
}

// Builds an object with name, version, private and a dev and a start script, then ends the
// marshalled text with a newline.
std::string packageJSON(const std::string& service) {
  jsonio::Value scripts = jsonio::Value::object();
  scripts["dev"] = "node --watch app.js";
  scripts["start"] = "node app.js";
  jsonio::Value v = jsonio::Value::object();
  v["name"] = service;
  v["version"] = "1.0.0";
  v["private"] = true;
  v["scripts"] = scripts;
  return jsonio::Marshal(v) + "\n";
}

// The service name is the module path as it stands, unquoted.
std::string goModFile(const std::string& service) { return "module " + service + "\n\ngo 1.21\n"; }

std::string goMainSource(const std::string& service, int port) {
  return render::Render(kGoMain, {{"SERVICE", strfmt::Quote(service)}, {"PORT", std::to_string(port)}});
}

std::string pythonAppSource(const std::string& service, int port) {
  return render::Render(kPythonApp, {{"SERVICE", strfmt::Quote(service)}, {"PORT", std::to_string(port)}});
}

// Example: the service a$b is quoted first, and then each $ becomes \$. The literal reads "a\$b",
// so PHP stores the text a$b instead of looking up a variable $b.
std::string phpIndex(const std::string& service) {
  // A double-quoted PHP string would expand "$".
  return render::Render(kPHPIndex, {{"SERVICE", strfmt::ReplaceAll(strfmt::Quote(service), "$", "\\$")}});
}

// Returns success without writing when anything is at path, a dangling link included, because
// Lstat does not follow it. Otherwise it makes the parent folders and writes the file.
Error writeIfAbsent(const std::string& path, std::string_view content) {
  if (osutil::Lstat(path)) return {};
  // For public/assets/css/app.css this makes public/assets/css first.
  if (auto err = osutil::MkdirAll(pathutil::Dir(path), 0755)) return err;
  // Whole or not at all: a write that failed or was killed part way would
  // leave a file that the add finishing the service keeps as written.
  return osutil::WriteFileAtomic(path, content, 0644);
}

// Writes the four public files under dir in order and stops at the first error. Files already
// there are kept, so a second run leaves an edited index.html alone.
Error createPublicHTML(const std::string& dir, const std::string& service, const std::string& title) {
  const std::pair<const char*, std::string> files[] = {
      {"index.html", publicHTML(title, service)},
      {"example.html", exampleHTML(title)},
      {"assets/css/app.css", kAppCSS},
      {"assets/js/app.js", kAppJS},
  };
  for (const auto& [rel, content] : files) {
    if (auto err = writeIfAbsent(pathutil::Join({dir, rel}), content)) return err;
  }
  return {};
}

Error Create(const std::string& dir, const std::string& service, int port, const std::string& type) {
  // The loop keeps the last matching row, and starter stays null for a name with no row. Both
  // checks below must pass before anything is made on disk.
  const StarterType* starter = nullptr;
  for (const auto& t : kTypes) {
    if (type == t.type) starter = &t;
  }
  if (!domainmodel::IsValidTemplate(type) || !starter) return Errorf("unknown template: %s", type);
  // Made first, so an error here ends the run before any file is written.
  if (auto err = osutil::MkdirAll(dir, 0755)) return err;
  // Every type, static included, gets the public page set, titled with its row's title.
  if (auto err = createPublicHTML(pathutil::Join({dir, "public"}), service, starter->title)) return err;
  std::vector<std::pair<std::string, std::string>> files;
  // A type with no branch here, which is static, adds only the .gitignore.
  if (type == "php") {
    // The PHP entry point sits in public beside index.html, and both are written.
    files = {{"public/index.php", phpIndex(service)}};
  } else if (type == "node") {
    files = {{"app.js", nodeAppSource(service, port)}, {"package.json", packageJSON(service)}};
  } else if (type == "go") {
    files = {{"go.mod", goModFile(service)}, {"main.go", goMainSource(service, port)}};
  } else if (type == "python") {
    // requirements.txt is written empty.
    files = {{"app.py", pythonAppSource(service, port)}, {"requirements.txt", ""}};
  }
  // Added after the type's own files; for static it is the only entry.
  files.emplace_back(".gitignore", starter->gitignore);
  // Stops at the first failure, and the files already written stay.
  for (const auto& [rel, content] : files) {
    if (auto err = writeIfAbsent(pathutil::Join({dir, rel}), content)) return err;
  }
  return {};
}

}  // namespace zun::servicefiles
