// Text forms used by the scripted ingest client: server messages as readable lines,
// escapes in script arguments, message names.
#pragma once

#include "IngestReader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One server -> client message as a line without its line feed, e.g.
// "status 2 http://10.0.0.5:9420" or "chat 1 \nhello".
std::string ingestLine(const IngestMessage& msg);

// Control bytes, backslash and DEL as \n, \t, \\ and \xHH.
std::string ingestEscape(std::string_view bytes);

// The reverse for script arguments: \n, \t, \\, \xHH, \s (a space).
std::string ingestUnescape(std::string_view text);

// A message type by its name ("chat", "IngestStudioChat") or number.
std::optional<uint32_t> ingestTypeByName(std::string_view name);
