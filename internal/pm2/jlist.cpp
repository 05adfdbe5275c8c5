// pm2's process list. The decoding is strict about the declared types: a
// fraction where an integer is declared, or a text where an object is,
// fails the whole list rather than giving a half-read process.
#include <algorithm>
#include <limits>

#include "pm2.h"

namespace zun::pm2 {

namespace {

using jsonio::Value;

Error typeError(const Value& v, std::string_view field, std::string_view want) {
  std::string got = v.is_number() ? "number " + v.dump() : std::string(v.type_name());
  return Errorf("json: cannot unmarshal %s into field %s of type %s", got, std::string(field), std::string(want));
}

Error readInt(const Value& obj, std::string_view key, int64_t* out) {
  const Value* v = jsonio::Member(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return typeError(*v, key, "int64");
  }
  // Integer literals only: 1.0 and 1e3 are numbers with a fraction or an
  // exponent, which the integer fields do not take.
  if (!v->is_number_integer()) return typeError(*v, key, "int64");
  *out = v->get<int64_t>();
  return {};
}

Error readFloat(const Value& obj, std::string_view key, double* out) {
  const Value* v = jsonio::Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return typeError(*v, key, "float64");
  *out = v->get<double>();
  return {};
}

// The nested object of a member: nullptr when absent or null.
Result<const Value*> readObject(const Value& obj, std::string_view key) {
  const Value* v = jsonio::Member(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return Fail(typeError(*v, key, "object"));
  return v;
}

Error decodeEntry(const Value& item, int64_t nowMs, ProcessInfo* info) {
  if (item.is_null()) return {};
  if (!item.is_object()) return typeError(item, "[]", "object");
  if (auto err = jsonio::ReadString(item, "name", &info->Name)) return err;
  if (auto err = readInt(item, "pid", &info->PID)) return err;
  auto env = readObject(item, "pm2_env");
  if (!env) return env.error();
  if (*env) {
    int64_t started = 0;
    if (auto err = jsonio::ReadString(**env, "status", &info->Status)) return err;
    if (auto err = readInt(**env, "pm_uptime", &started)) return err;
    if (auto err = readInt(**env, "restart_time", &info->Restarts)) return err;
    // pm2 sets it from the child's exit as node reports it: any other
    // value says nothing of the exit, never a reason to refuse the list.
    if (const Value* code = jsonio::Member(**env, "exit_code"); code && code->is_number_integer()) {
      info->ExitCode = code->get<int64_t>();
    }
    if (auto err = jsonio::ReadString(**env, "pm_err_log_path", &info->ErrLogPath)) return err;
    if (auto err = jsonio::ReadString(**env, "pm_out_log_path", &info->OutLogPath)) return err;
    // The environment is the operator's and the app's: a value of another
    // type than expected is left out, never a reason to refuse the list.
    for (const auto& [key, value] : (*env)->items()) {
      bool variable = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (variable && value.is_string()) info->Env[key] = value.get<std::string>();
    }
    if (const Value* vars = jsonio::Member(**env, "env"); vars && vars->is_object()) {
      for (const auto& [key, value] : vars->items()) {
        if (value.is_string()) info->Env[key] = value.get<std::string>();
      }
      if (const Value* port = jsonio::Member(*vars, "PORT")) {
        if (port->is_string()) {
          info->EnvPort = port->get<std::string>();
        } else if (port->is_number_integer()) {
          info->EnvPort = std::to_string(port->get<int64_t>());
        }
      }
    }
    // The kept launch is the operator's as much as zun's: a value of a
    // shape not expected is left out, never a reason to refuse the list.
    auto strings = [](const Value* v, std::vector<std::string>* out) {
      if (!v) return;
      if (v->is_string() && !v->get<std::string>().empty()) {
        out->push_back(v->get<std::string>());
      } else if (v->is_array()) {
        for (const auto& e : *v) {
          if (e.is_string() && !e.get<std::string>().empty()) out->push_back(e.get<std::string>());
        }
      }
    };
    for (const char* key : {"node_args", "interpreter_args"}) {
      std::vector<std::string> args;
      strings(jsonio::Member(**env, key), &args);
      // pm2 copies one list into the other: each argument counts once.
      for (auto& a : args) {
        if (std::find(info->RuntimeArgs.begin(), info->RuntimeArgs.end(), a) == info->RuntimeArgs.end()) {
          info->RuntimeArgs.push_back(std::move(a));
        }
      }
    }
    if (const Value* w = jsonio::Member(**env, "watch")) {
      if (w->is_boolean()) {
        info->Watch = w->get<bool>();
      } else if (w->is_string() || w->is_array()) {
        strings(w, &info->WatchPaths);
        info->Watch = !info->WatchPaths.empty();
      }
    }
    if (const Value* cwd = jsonio::Member(**env, "pm_cwd"); cwd && cwd->is_string()) {
      info->Cwd = cwd->get<std::string>();
    }
    if (started > 0 && started < nowMs) {
      info->Uptime = std::chrono::milliseconds(nowMs - started);
      info->StartedMs = started;
    }
  }
  auto monit = readObject(item, "monit");
  if (!monit) return monit.error();
  if (*monit) {
    if (auto err = readFloat(**monit, "cpu", &info->CPUPercent)) return err;
    if (auto err = readInt(**monit, "memory", &info->MemoryBytes)) return err;
  }
  return {};
}

// The elements of a list: none for null, an error for anything but an array.
Result<const Value*> topList(const Value& doc) {
  if (doc.is_null()) return nullptr;
  if (!doc.is_array()) return Fail(typeError(doc, "list", "array"));
  return &doc;
}

}  // namespace

Result<std::map<std::string, ProcessInfo>> parseJlist(std::string_view text, int64_t nowMs) {
  auto doc = jsonio::Parse(text);
  if (!doc) return Fail(Errorf("parsing pm2 jlist output: %w", doc.error()));
  auto list = topList(*doc);
  if (!list) return Fail(Errorf("parsing pm2 jlist output: %w", list.error()));
  std::map<std::string, ProcessInfo> out;
  if (!*list) return out;
  for (const auto& item : **list) {
    ProcessInfo info;
    if (auto err = decodeEntry(item, nowMs, &info)) return Fail(Errorf("parsing pm2 jlist output: %w", err));
    std::string name = info.Name;
    out[name] = std::move(info);
  }
  return out;
}

Result<std::map<std::string, ProcessInfo>> parseJlist(std::string_view text) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return parseJlist(text, now.count());
}

std::vector<std::string> parsePM2List(std::string_view text) {
  auto doc = jsonio::Parse(text);
  if (!doc) return {};
  auto list = topList(*doc);
  if (!list || !*list) return {};
  std::vector<std::string> names;
  for (const auto& item : **list) {
    if (item.is_null()) continue;
    if (!item.is_object()) return {};
    std::string name;
    if (jsonio::ReadString(item, "name", &name)) return {};
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> zunPM2Names(std::string_view text) {
  std::vector<std::string> out;
  for (auto& name : parsePM2List(text)) {
    if (name.starts_with("zun_")) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> orphanPM2Names(std::string_view text, const domainmodel::Store& store) {
  std::vector<std::string> out;
  for (auto& name : zunPM2Names(text)) {
    std::string rest = name.substr(4);
    size_t cut = rest.rfind('_');
    if (cut == std::string::npos || cut == 0) continue;
    std::string domain = rest.substr(0, cut);
    if (store.ServiceExists(domain, rest.substr(cut + 1))) continue;
    // A domain whose records cannot be read may well hold the service: its
    // process is kept rather than taken for an orphan.
    if (domainmodel::SlugOK(domain) && !store.LoadServices(domain)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace zun::pm2
