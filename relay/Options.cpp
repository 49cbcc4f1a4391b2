/*
 * Parses command-line options into variables the caller owns. add stores a pointer to each target,
 * so the targets must outlive parse. parse looks names up through find and writes values as it
 * goes, so options before a faulty one have already taken effect when it returns false. usage
 * lists the same table.
 */
#include "Options.h"

#include <algorithm>
#include <charconv>

namespace rv {

void Options::add(std::string name, std::string* target, std::string help) {
  // The default is copied as text now, because parse overwrites the target and usage still has to
  // show it.
  opts_.push_back({std::move(name), std::move(help), target, nullptr, *target});
}

void Options::add(std::string name, int* target, std::string help) {
  opts_.push_back({std::move(name), std::move(help), nullptr, target, std::to_string(*target)});
}

const Options::Opt* Options::find(const std::string& name) const {
  for (const auto& o : opts_)
    if (o.name == name) return &o;
  return nullptr;
}

bool Options::parse(const std::vector<std::string>& args, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') return true;  // first non-option ends the options
    if (a == "--") return true;
    std::size_t start = (a[1] == '-') ? 2 : 1;
    std::string body = a.substr(start);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error = "bad flag syntax: " + a;
      return false;
    }
    std::string name = body, value;
    bool hasValue = false;
    // Only the first "=" splits: "-a=b=c" sets a to "b=c".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const Opt* o = find(name);
    if (!o) {
      error = "flag provided but not defined: -" + name;
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error = "flag needs an argument: -" + name;
        return false;
      }
      // Taken as it stands, even with a leading hyphen, so "-n -5" gives -5; advancing i keeps the
      // loop from reading it as an option.
      value = args[++i];
    }
    if (o->text) {
      *o->text = value;
    } else {
      int n = 0;
      const char* end = value.data() + value.size();
      auto [p, ec] = std::from_chars(value.data(), end, n);
      // The whole text must be a number in int range: "80x" stops before the end and is refused.
      if (ec != std::errc() || p != end || value.empty()) {
        error = "invalid value \"" + value + "\" for flag -" + name + ": parse error";
        return false;
      }
      *o->number = n;
    }
  }
  return true;
}

std::string Options::usage() const {
  // Sorts pointers, which leaves opts_ in registration order.
  std::vector<const Opt*> sorted;
  for (const auto& o : opts_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + mode_ + ":\n";
  for (const Opt* o : sorted) {
    out += "  -" + o->name + (o->text ? " string" : " int") + "\n    \t" + o->help;
    if (o->text && !o->defaultText.empty()) out += " (default \"" + o->defaultText + "\")";
    if (o->number && o->defaultText != "0") out += " (default " + o->defaultText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace rv
