// The body of a form post to the accounts web service: "key=value" pairs joined by "&".
// Keys go as they stand; in values, letters, marks and digits of every script stay raw
// UTF-8 and every other character is written as %XX per UTF-8 byte ("-._~" included).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rv {

using FormFields = std::vector<std::pair<std::string, std::string>>;

std::string formEncodeValue(const std::string& value);
std::string formBody(const FormFields& fields);

}  // namespace rv
