// A small command-line option parser in the style the relay's users know: "-name value",
// "-name=value" (one or two leading hyphens), parsing stops at the first non-option.
#pragma once
#include <string>
#include <vector>

namespace rv {

class Options {
 public:
  explicit Options(std::string mode) : mode_(std::move(mode)) {}

  // Registers an option; `target` holds the default and receives the value.
  void add(std::string name, std::string* target, std::string help);
  void add(std::string name, int* target, std::string help);

  // Parses the arguments after the mode. On failure `error` says why (the caller prints
  // it with usage() and ends with status 2).
  bool parse(const std::vector<std::string>& args, std::string& error);

  // The options with their help texts and defaults.
  std::string usage() const;

 private:
  struct Opt {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    int* number = nullptr;
    std::string defaultText;
  };
  const Opt* find(const std::string& name) const;

  std::string mode_;
  std::vector<Opt> opts_;
};

}  // namespace rv
