// What the real cores need from their configuration documents before they
// start, so that a document they would refuse fails here too.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Each returns an empty string when the document would start the core, else
// the first problem found, naming the member.
std::string checkXrayConfig(const nlohmann::json& doc);
std::string checkSingboxConfig(const nlohmann::json& doc);
