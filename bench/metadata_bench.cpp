// Metadata conversion against the parse of the same documents alone, in the same run: the
// conversion's own work (walking the document, building and pushing the packets) should stay
// within half the parse time; the reader of a peer's JSON should take as long as the plain parse.
// Reported as documents per second (items_per_second).

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/peer_json.h"
#include "stream/metadata_converter.h"

namespace {

using nlohmann::json;

json colourList(const char* first, double share)
{
    return json::array({json{{"colour_name", first}, {"proportion", share}},
        json{{"colour_name", "grey"}, {"proportion", 1 - share}}});
}

/** A busy frame: 20 tracked objects with their meta items, 3 counters and 5 events. */
std::string largeDocument()
{
    static const char* const kClasses[] = {"person", "car", "truck", "bicycle", "van"};
    json objects = json::array();
    for (int i = 0; i < 20; ++i)
    {
        json meta = json::array({
            json{{"typename", "zyl.meta.data.classification.Confidence"}, {"class", kClasses[i % 5]},
                {"confidence", 0.87}},
            json{{"typename", "zyl.meta.data.classification.Name"}, {"value", kClasses[(i + 1) % 5]}},
            json{{"typename", "zyl.meta.data.object.Height"}, {"value", 1.5 + i * 0.01}},
            json{{"typename", "zyl.meta.data.object.Area"}, {"value", 2.0 + i * 0.1}},
            json{{"typename", "zyl.meta.data.object.Speed"}, {"value", 1.25}},
            json{{"typename", "zyl.meta.data.ColourSignature"}, {"colours", colourList("red", 0.6)}},
            json{{"typename", "zyl.meta.data.SegmentedColourSignature"},
                {"segments", {{"legs", {{"colours", colourList("blue", 0.7)}}},
                    {"torso", {{"colours", colourList("white", 0.8)}}}}}},
        });
        if (i % 4 == 0)
            meta.push_back(json{{"typename", "zyl.meta.data.Text"}, {"category", "qr_code"}, {"value", "0012345"}});
        objects.push_back(json{{"typename", "zyl.meta.data.Object"}, {"id", 1000 + i},
            {"width", 3000 + 10 * i}, {"height", 6000 + 10 * i},
            {"outline", json::array({json{{"x", 1000 + 2500 * i}, {"y", 20000}}, json{{"x", 4000 + 2500 * i}, {"y", 20000}},
                json{{"x", 4000 + 2500 * i}, {"y", 26000}}, json{{"x", 1000 + 2500 * i}, {"y", 26000}}})},
            {"meta", std::move(meta)}});
    }
    for (int i = 0; i < 3; ++i)
    {
        objects.push_back(json{{"typename", "zyl.meta.data.count.Value"}, {"id", 40 + i}, {"value", 17 + i},
            {"position", {{"x", 10000 * (i + 1)}, {"y", 5000}}}, {"name", "Counter " + std::to_string(i)}});
    }
    static const char* const kTypes[] = {"presence", "dwell", "count", "and", "exit"};
    for (int i = 0; i < 5; ++i)
    {
        json subItems = json::array({
            json{{"typename", "zyl.rules.Rule"}, {"name", "Rule " + std::to_string(i)}},
            json{{"typename", "zyl.meta.data.Zone"}, {"type", "polygon"}},
            json{{"typename", "zyl.meta.data.count.Value"}, {"value", 3}},
            json{{"typename", "zyl.meta.data.Object"}, {"meta", json::array({
                json{{"typename", "zyl.meta.data.classification.Name"}, {"value", "Person"}},
                json{{"typename", "zyl.meta.data.object.Accessory"}, {"class", "hard_hat"}, {"state", "present"}},
                json{{"typename", "zyl.meta.data.ColourSignature"}, {"colours", colourList("green", 0.9)}},
            })}},
        });
        const std::string name = i == 3 ? "@@LLR|presence|Gate " + std::to_string(i) : "Rule " + std::to_string(i);
        objects.push_back(json{{"typename", "zyl.meta.data.Event"}, {"id", 500 + i}, {"type", kTypes[i]},
            {"name", name}, {"objects", std::move(subItems)}});
    }
    return json{{"timestamp", "2023-06-15T12:34:56.789Z"}, {"objects", std::move(objects)}}.dump();
}

/** A quiet frame: one object and the learning marker. */
std::string smallDocument()
{
    const json objects = json::array({
        json{{"typename", "zyl.meta.data.Object"}, {"id", 7}, {"width", 3000}, {"height", 6000},
            {"outline", json::array({json{{"x", 1000}, {"y", 2000}}})},
            {"meta", json::array({json{{"typename", "zyl.meta.data.classification.Confidence"}, {"class", "person"}}})}},
        json{{"typename", "zyl.meta.data.Learning"}},
    });
    return json{{"timestamp", "2023-06-15T12:34:56.789Z"}, {"objects", objects}}.dump();
}

/** The agent's side as the plug-in has it: flags, counter maps, and a push that lets go. */
struct BenchAgent
{
    std::atomic<bool> showHeight{true};
    std::atomic<bool> showArea{true};
    std::atomic<bool> showColor{true};
    std::atomic<bool> metricUnits{true};
    std::mutex countsMutex;
    std::map<int, bool> counterVisible;
    std::map<int, int> indexOfId{{40, 0}, {41, 1}, {42, 2}};
    std::map<int, int> counterValues;
    int64_t pushed = 0;
    MetadataAgentAccess access;

    BenchAgent()
    {
        access.makeTrackId =
            [](unsigned char* uuid, int kind, int id)
            {
                const int32_t words[4] = {1234, 5, kind | 0x100, id};
                memcpy(uuid, words, sizeof(words));
            };
        access.showHeight = &showHeight;
        access.showArea = &showArea;
        access.showColor = &showColor;
        access.metricUnits = &metricUnits;
        access.countsMutex = &countsMutex;
        access.counterVisible = &counterVisible;
        access.indexOfId = &indexOfId;
        access.counterValues = &counterValues;
        access.pushMetadataPacket =
            [this](nx::sdk::analytics::IMetadataPacket* packet)
            {
                ++pushed;
                packet->releaseRef();
            };
    }
};

const std::string& documentOf(int which)
{
    static const std::string large = largeDocument();
    static const std::string small = smallDocument();
    return which == 0 ? large : small;
}

void BM_ParseOnly(benchmark::State& state)
{
    const std::string& text = documentOf((int) state.range(0));
    for (auto _: state)
    {
        json document = json::parse(text.c_str());
        benchmark::DoNotOptimize(document);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t) text.size());
}

/**
 * The reader of a peer's JSON, with which the conversion parses, on the same text: its count of
 * the nesting should cost nothing measurable against the plain parse above.
 */
void BM_PeerJsonParse(benchmark::State& state)
{
    const std::string& text = documentOf((int) state.range(0));
    for (auto _: state)
    {
        json document = nx::vms_server_plugins::analytics::stub::parsePeerJson(text.c_str());
        benchmark::DoNotOptimize(document);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t) text.size());
}

void BM_Convert(benchmark::State& state)
{
    const std::string& text = documentOf((int) state.range(0));
    BenchAgent agent;
    MetadataConversionState conversion;
    // Past the first sighting, so that every object is reported as in a steady stream.
    convertMetadataDocument(text.c_str(), 0, conversion, agent.access);
    for (auto _: state)
        convertMetadataDocument(text.c_str(), 0, conversion, agent.access);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t) text.size());
    if (agent.pushed == 0)
        state.SkipWithError("the conversion pushed no packet");
}

// Argument 0: the busy frame; 1: the quiet one.
BENCHMARK(BM_ParseOnly)->Arg(0)->Arg(1);
BENCHMARK(BM_PeerJsonParse)->Arg(0)->Arg(1);
BENCHMARK(BM_Convert)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
