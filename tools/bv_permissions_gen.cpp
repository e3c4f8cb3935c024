// Build-time tool: reads the permission data of permissions/ and writes the C++
// rows of manifest/permission_data.hpp: every manifest, the capabilities, and
// the command table that the capabilities resolve to.
//
//   bv_permissions_gen --dir permissions --output permission_data.cpp
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* app_manifest_key = "__app-acl__";

struct Permission {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};
struct PermissionSet {
  std::string description;
  std::vector<std::string> members;
};
struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};
struct Capability {
  std::string identifier;
  bool remote = false;
  std::vector<std::string> urls;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "bv_permissions_gen: " << message << "\n";
  std::exit(1);
}

json read_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path.string());
  try {
    return json::parse(in);
  } catch (const std::exception& e) {
    fail(path.string() + ": " + e.what());
  }
}

std::vector<std::string> strings(const json& doc, const char* member) {
  if (!doc.contains(member)) return {};
  return doc.at(member).get<std::vector<std::string>>();
}

std::string stem(std::string command) {
  std::replace(command.begin(), command.end(), '_', '-');
  return command;
}

// "allow-<stem>" allows the command, "deny-<stem>" denies it.
void add_command_permissions(Manifest& m, const std::string& command) {
  m.permissions["allow-" + stem(command)] = Permission{{command}, {}};
  m.permissions["deny-" + stem(command)] = Permission{{}, {command}};
}

std::string command_key(const std::string& manifest, const std::string& command) {
  if (manifest == app_manifest_key) return command;
  const std::string module = manifest.starts_with("core:") ? manifest.substr(5) : manifest;
  return "plugin:" + module + "|" + command;
}

class Resolver {
 public:
  explicit Resolver(const std::map<std::string, Manifest>& manifests) : manifests_(manifests) {}

  // Adds every command that `reference` (seen from manifest `context`) allows
  // or denies under capability `cap` to the tables.
  void resolve(const std::string& reference, const std::string& context, std::size_t cap,
               std::map<std::string, std::set<std::size_t>>& allow,
               std::map<std::string, std::set<std::size_t>>& deny, int depth = 0) {
    if (depth > 16) fail("permission sets nest too deeply at " + reference);
    std::string key = context;
    std::string name = reference;
    if (const auto colon = reference.rfind(':'); colon != std::string::npos) {
      key = reference.substr(0, colon);
      name = reference.substr(colon + 1);
    }
    const auto m = manifests_.find(key);
    if (m == manifests_.end()) fail("unknown manifest \"" + key + "\" in " + reference);
    const PermissionSet* set = nullptr;
    if (name == "default") {
      if (!m->second.default_set) fail("manifest \"" + key + "\" has no default set");
      set = &*m->second.default_set;
    } else if (const auto s = m->second.sets.find(name); s != m->second.sets.end()) {
      set = &s->second;
    }
    if (set) {
      for (const auto& member : set->members) resolve(member, key, cap, allow, deny, depth + 1);
      return;
    }
    const auto p = m->second.permissions.find(name);
    if (p == m->second.permissions.end()) fail("unknown permission \"" + reference + "\"");
    for (const auto& c : p->second.allowed) allow[command_key(key, c)].insert(cap);
    for (const auto& c : p->second.denied) deny[command_key(key, c)].insert(cap);
  }

 private:
  const std::map<std::string, Manifest>& manifests_;
};

std::vector<fs::path> json_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class Writer {
 public:
  // Emits a constant array of texts and returns the span expression for it.
  std::string texts(const std::vector<std::string>& values) {
    if (values.empty()) return "{}";
    const std::string name = "t" + std::to_string(counter_++);
    out_ << "constexpr std::string_view " << name << "[] = {";
    for (std::size_t i = 0; i < values.size(); ++i) out_ << (i ? ", " : "") << json(values[i]).dump();
    out_ << "};\n";
    return name;
  }
  std::string fresh(const char* prefix) { return prefix + std::to_string(counter_++); }
  std::ostringstream& out() { return out_; }

 private:
  std::ostringstream out_;
  int counter_ = 0;
};

std::string set_row(Writer& w, const std::string& identifier, const PermissionSet& set) {
  const std::string members = w.texts(set.members);
  return "{" + json(identifier).dump() + ", " + json(set.description).dump() + ", " + members + "}";
}

void write_commands(Writer& w, const char* function, const std::map<std::string, std::set<std::size_t>>& table,
                    const std::vector<Capability>& caps, std::ostringstream& tail) {
  std::vector<std::string> rows;
  for (const auto& [key, cap_indices] : table) {
    const std::string grants = w.fresh("g");
    w.out() << "constexpr GrantRow " << grants << "[] = {";
    bool first = true;
    for (std::size_t cap : cap_indices) {
      const std::size_t n = caps[cap].remote ? caps[cap].urls.size() : 1;
      for (std::size_t u = 0; u < n; ++u) {
        w.out() << (first ? "" : ", ") << "{" << cap << ", " << u << "}";
        first = false;
      }
    }
    w.out() << "};\n";
    rows.push_back("{" + json(key).dump() + ", " + grants + "}");
  }
  const std::string array = w.fresh("c");
  if (rows.empty()) {
    tail << "std::span<const CommandRow> " << function << "() { return {}; }\n";
    return;
  }
  w.out() << "constexpr CommandRow " << array << "[] = {\n";
  for (const auto& r : rows) w.out() << "    " << r << ",\n";
  w.out() << "};\n";
  tail << "std::span<const CommandRow> " << function << "() { return " << array << "; }\n";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  fs::path output;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--dir") dir = argv[i + 1];
    else if (arg == "--output") output = argv[i + 1];
    else fail("unknown option " + arg);
  }
  if (dir.empty() || output.empty()) fail("usage: bv_permissions_gen --dir DIR --output FILE");

  std::map<std::string, Manifest> manifests;

  // The program's own manifest, made from its command names.
  const json app = read_json(dir / "app.json");
  {
    Manifest own;
    for (const auto& c : strings(app, "commands")) add_command_permissions(own, c);
    manifests[app_manifest_key] = std::move(own);
  }
  // The window shell's manifests.
  for (const auto& file : json_files(dir / "shell")) {
    const json doc = read_json(file);
    const std::string key = doc.at("key").get<std::string>();
    if (manifests.contains(key)) fail("manifest \"" + key + "\" defined twice");
    Manifest m;
    for (const auto& c : strings(doc, "commands")) add_command_permissions(m, c);
    if (doc.contains("default")) {
      PermissionSet set;
      const json& d = doc.at("default");
      set.members = strings(d, "members");
      for (const auto& c : strings(d, "commands")) {
        if (!m.permissions.contains("allow-" + stem(c))) fail(key + ": default names unknown command " + c);
        set.members.push_back("allow-" + stem(c));
      }
      m.default_set = std::move(set);
    }
    manifests[key] = std::move(m);
  }

  // Capabilities, ordered by identifier: that order is the order of grants.
  std::vector<Capability> caps;
  for (const auto& file : json_files(dir / "capabilities")) {
    const json doc = read_json(file);
    Capability c;
    c.identifier = doc.at("identifier").get<std::string>();
    c.remote = doc.contains("remote");
    if (c.remote == doc.value("local", false)) fail(c.identifier + ": needs exactly one of local and remote");
    if (c.remote) c.urls = strings(doc.at("remote"), "urls");
    if (c.remote && c.urls.empty()) fail(c.identifier + ": remote without URL patterns");
    c.windows = strings(doc, "windows");
    c.webviews = strings(doc, "webviews");
    c.permissions = strings(doc, "permissions");
    caps.push_back(std::move(c));
  }
  std::sort(caps.begin(), caps.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; });

  const std::vector<std::string> capability_list = strings(app, "capabilities");
  for (const auto& id : capability_list) {
    if (std::none_of(caps.begin(), caps.end(), [&](const auto& c) { return c.identifier == id; }))
      fail("capability list names unknown capability " + id);
  }

  std::map<std::string, std::set<std::size_t>> allow;
  std::map<std::string, std::set<std::size_t>> deny;
  Resolver resolver(manifests);
  for (std::size_t i = 0; i < caps.size(); ++i) {
    if (std::find(capability_list.begin(), capability_list.end(), caps[i].identifier) == capability_list.end())
      continue;  // only listed capabilities take effect
    for (const auto& p : caps[i].permissions) resolver.resolve(p, app_manifest_key, i, allow, deny);
  }

  Writer w;
  std::ostringstream tail;
  w.out() << "// Generated by bv_permissions_gen from permissions/; do not edit.\n"
          << "#include \"manifest/permission_data.hpp\"\n\n"
          << "namespace bv::manifest::permission_data {\n\nnamespace {\n\n";

  std::vector<std::string> manifest_rows;
  for (const auto& [key, m] : manifests) {
    std::string default_set = "nullptr";
    if (m.default_set) {
      const std::string name = w.fresh("d");
      const std::string row = set_row(w, "default", *m.default_set);
      w.out() << "constexpr SetRow " << name << " = " << row << ";\n";
      default_set = "&" + name;
    }
    std::string perms = "{}";
    if (!m.permissions.empty()) {
      std::vector<std::string> rows;
      for (const auto& [id, p] : m.permissions) {
        const std::string a = w.texts(p.allowed);
        const std::string d = w.texts(p.denied);
        rows.push_back("{" + json(id).dump() + ", " + a + ", " + d + "}");
      }
      perms = w.fresh("p");
      w.out() << "constexpr PermissionRow " << perms << "[] = {\n";
      for (const auto& r : rows) w.out() << "    " << r << ",\n";
      w.out() << "};\n";
    }
    std::string sets = "{}";
    if (!m.sets.empty()) {
      std::vector<std::string> rows;
      for (const auto& [id, s] : m.sets) rows.push_back(set_row(w, id, s));
      sets = w.fresh("s");
      w.out() << "constexpr SetRow " << sets << "[] = {\n";
      for (const auto& r : rows) w.out() << "    " << r << ",\n";
      w.out() << "};\n";
    }
    manifest_rows.push_back("{" + json(key).dump() + ", " + default_set + ", " + perms + ", " + sets + "}");
  }
  w.out() << "constexpr ManifestRow manifest_rows[] = {\n";
  for (const auto& r : manifest_rows) w.out() << "    " << r << ",\n";
  w.out() << "};\n";

  std::vector<std::string> cap_rows;
  for (const auto& c : caps) {
    const std::string urls = w.texts(c.urls);
    const std::string windows = w.texts(c.windows);
    const std::string webviews = w.texts(c.webviews);
    cap_rows.push_back("{" + json(c.identifier).dump() + ", " + (c.remote ? "true" : "false") + ", " + urls +
                       ", " + windows + ", " + webviews + "}");
  }
  w.out() << "constexpr CapabilityRow capability_rows[] = {\n";
  for (const auto& r : cap_rows) w.out() << "    " << r << ",\n";
  w.out() << "};\n";
  const std::string list = w.texts(capability_list);

  write_commands(w, "allowed_commands", allow, caps, tail);
  write_commands(w, "denied_commands", deny, caps, tail);

  w.out() << "\n}  // namespace\n\n"
          << "std::span<const ManifestRow> manifests() { return manifest_rows; }\n"
          << "std::span<const std::string_view> capability_list() { return " << list << "; }\n"
          << "std::span<const CapabilityRow> capabilities() { return capability_rows; }\n"
          << tail.str() << "\n}  // namespace bv::manifest::permission_data\n";

  std::ofstream out(output, std::ios::trunc);
  if (!out || !(out << w.out().str())) fail("cannot write " + output.string());
  return 0;
}
