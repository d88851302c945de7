#pragma once

// Reads the host's --out file: one JSON object per line.
//
//     const auto lines = readJsonLines(dir.file("out.jsonl"));
//     const auto packets = ofKind(lines, "objectPacket");
//     const auto camera1 = ofKind(lines, "objectPacket", "cam1");   // only that "deviceId"

#include <cstddef>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

/** The line's "kind" text; empty when it has none. */
inline std::string kindOf(const nlohmann::json& line)
{
    const auto it = line.find("kind");
    return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

/**
 * Every line of the file as JSON, in file order. Throws std::runtime_error, naming the file and the
 * line, when the file cannot be read or a line is not a JSON object: a broken output line is a
 * fault of the writer, never something to skip.
 */
inline std::vector<nlohmann::json> readJsonLines(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::vector<nlohmann::json> lines;
    std::string text;
    int number = 0;
    while (std::getline(file, text))
    {
        ++number;
        nlohmann::json line;
        try
        {
            line = nlohmann::json::parse(text);
        }
        catch (const nlohmann::json::exception& e)
        {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": not JSON: "
                + e.what() + ": " + text.substr(0, 200));
        }
        if (!line.is_object())
            throw std::runtime_error(path + ":" + std::to_string(number) + ": not an object");
        lines.push_back(std::move(line));
    }
    return lines;
}

/** The lines whose "kind" is kind (and, when given, whose "deviceId" is deviceId), in order. */
inline std::vector<nlohmann::json> ofKind(const std::vector<nlohmann::json>& lines,
    const std::string& kind, const std::optional<std::string>& deviceId = std::nullopt)
{
    std::vector<nlohmann::json> result;
    for (const auto& line: lines)
    {
        if (kindOf(line) != kind)
            continue;
        if (deviceId)
        {
            const auto it = line.find("deviceId");
            if (it == line.end() || !it->is_string() || it->get<std::string>() != *deviceId)
                continue;
        }
        result.push_back(line);
    }
    return result;
}

/** How many lines are of that kind (and device). */
inline std::size_t countKind(const std::vector<nlohmann::json>& lines, const std::string& kind,
    const std::optional<std::string>& deviceId = std::nullopt)
{
    return ofKind(lines, kind, deviceId).size();
}

/** The first line of that kind, or null. */
inline nlohmann::json firstOfKind(const std::vector<nlohmann::json>& lines, const std::string& kind)
{
    for (const auto& line: lines)
    {
        if (kindOf(line) == kind)
            return line;
    }
    return nullptr;
}

} // namespace test_support
