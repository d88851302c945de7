// Test helper: a camera's settings as the VMS hands them to the plug-in, configured as fully as
// the settings model allows. Used by the configuration tests in process and by the end-to-end
// tests through the host (whose "agentSettings" step takes the same map as its "values").
#pragma once

#include <cmath>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace test_support {

/** A figure setting as the VMS stores a drawn figure. */
inline std::string figureText(const std::string& label,
    const nlohmann::json& points = nlohmann::json::array({{0.1, 0.2}, {0.5, 0.2}, {0.3, 0.8}}),
    const nlohmann::json& color = "#e040fb", const nlohmann::json& direction = nullptr)
{
    nlohmann::json figure = {{"points", points}, {"color", color}};
    if (!direction.is_null())
        figure["direction"] = direction;
    return nlohmann::json{{"label", label}, {"figure", figure}}.dump();
}

/** Ten areas with filters, ten lines, ten logical rules and ten counters. */
inline std::map<std::string, std::string> fullConfiguration()
{
    using nlohmann::json;
    std::map<std::string, std::string> s;
    s["va.tracking.engine"] = "DL Object Tracker";
    const char* const areaEvents[] = {"Intrusion", "Enter", "Exit", "Loitering", "Appear",
        "Disappear", "Stopped", "Fall", "Absence", "Hands Up"};
    const char* const lineEvents[] = {"Line Crossing", "Counting Line", "Tailgating",
        "Direction Violation"};
    for (int n = 1; n <= 10; ++n)
    {
        const std::string i = std::to_string(n);
        const std::string e = "va.PEvent" + i;
        s["va.Polygon" + i] = figureText("Area " + i);
        s[e] = areaEvents[n - 1];
        s[e + ".Loitering.Threshold"] = "5";
        s[e + ".Stopped.Threshold"] = "5";
        s[e + ".Fall.Duration"] = "1";
        s[e + ".Fall.Threshold"] = "50";
        s[e + ".HandsUp.Duration"] = "2";
        s[e + ".HandsUp.Threshold"] = "50";
        s[e + ".Absence.Interval"] = "10";
        s[e + ".Dlot.Person"] = "true";
        s[e + ".Dlot.Car"] = n % 2 ? "true" : "false";
        s[e + ".Confidence.Threshold"] = "70";
        s[e + ".Color.Enable"] = "true";
        s[e + ".Color.Red"] = "true";
        s[e + ".PPE.Vest.Enable"] = n % 3 == 0 ? "true" : "false";
        s[e + ".PPE.Vest.Threshold"] = "60";
        s[e + ".PPE.Hat.Enable"] = n % 3 == 0 ? "true" : "false";
        s[e + ".PPE.Hat.Threshold"] = "60";
        s[e + ".PPE.Logical.Type"] = "And";

        const std::string l = "va.LEvent" + i;
        s["va.Line" + i] = figureText("Line " + i, json::array({{0.1, 0.5}, {0.9, 0.5}}),
            "#00ff00", "right");
        s[l] = lineEvents[(n - 1) % 4];
        s[l + ".Width"] = "30";
        s[l + ".Counter"] = "true";
        s[l + ".Param"] = "2";
        s[l + ".Direction.Angle"] = "90";
        s[l + ".Direction.Acceptance"] = "45";

        s["va.LogicalRule" + i] = json{
            {"label", "Rule " + i},
            {"clauses", json::array({
                {{"inputa", {{"id", "va.Polygon" + i}, {"prev", {{"enable", true}, {"threshold", 3}}}}},
                    {"inputb", {{"id", "va.Line" + i}}}},
                {{"inputa", {{"prev", {{"enable", false}, {"threshold", 0}}}}},
                    {"inputb", {{"id", "va.Polygon" + std::to_string(n % 10 + 1)}}}}})},
            {"filter", {{"type", "dlot"}, {"class", "Person,Car"}, {"confidence_threshold", 60}}},
            {"color_filter", json::array({"Blue"})},
        }.dump();

        const std::string c = "va.Counter" + i + ".";
        s[c + "Enable"] = "true";
        s[c + "Visible"] = "true";
        s[c + "Name"] = "Counter " + i;
        s[c + "Increment"] = "Line" + i + ",LR" + i;
        s[c + "Decrement"] = "Zone" + i;
        s[c + "Occupancy"] = "";
        s[c + "ThresholdOperator"] = "Greater than";
        s[c + "ThresholdValue"] = "10";
        s[c + "Position.X"] = "32768";
        s[c + "Position.Y"] = "32768";
        s[c + "Reset"] = "false";
    }
    return s;
}

/**
 * The camera configured as fully as the settings allow: fullConfiguration() with every area and
 * non-detection area an 8-point polygon, and every object class, colour and accessory filter on.
 */
inline std::map<std::string, std::string> fullestConfiguration()
{
    using nlohmann::json;
    std::map<std::string, std::string> s = fullConfiguration();
    json octagon = json::array();
    for (int p = 0; p < 8; ++p)
    {
        const double angle = p * 3.14159265358979 / 4;
        octagon.push_back({0.5 + 0.3 * std::cos(angle), 0.5 + 0.3 * std::sin(angle)});
    }
    const char* const classes[] = {"Person", "Car", "Bicycle", "Motorcycle", "Bus", "Truck", "Van",
        "Boat", "Bag", "Forklift"};
    const char* const colours[] = {"Red", "Green", "Blue", "Yellow", "Cyan", "Magenta", "White",
        "Black", "Grey", "Brown"};
    for (int n = 1; n <= 10; ++n)
    {
        const std::string i = std::to_string(n);
        const std::string e = "va.PEvent" + i;
        s["va.Polygon" + i] = figureText("Area " + i, octagon);
        s["va.ndPolygon" + i] = figureText("Mask " + i, octagon);
        for (const char* c: classes)
            s[e + ".Dlot." + c] = "true";
        for (const char* c: colours)
            s[e + ".Color." + c] = "true";
        s[e + ".PPE.Vest.Enable"] = "true";
        s[e + ".PPE.Vest.State"] = "true";
        s[e + ".PPE.Hat.Enable"] = "true";
        s[e + ".PPE.Hat.State"] = "true";
    }
    return s;
}

} // namespace test_support
