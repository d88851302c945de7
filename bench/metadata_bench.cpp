// Metadata conversion against the parse of the same documents alone, in the same run: the
// conversion's own work (walking the document, building and pushing the packets) should stay
// within half the parse time; the reader of a peer's JSON should take as long as the plain parse.
// Reported as documents per second (items_per_second).
//
// Two of the documents are a hostile server's, near the 4 MiB frame limit: an event of an
// unknown type whose element is a wide array 78 levels deep (its log line must cost no more than
// the line), and counters with ids that no earlier frame named (more than the conversion keeps,
// so every iteration pushes them all out again). For them the conversion also reports the ids
// its state keeps ("kept_ids") and the process's peak resident memory so far ("peak_rss_MB"),
// which should stay near that of the parse alone.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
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

/** Just under 4 MiB of text. */
constexpr size_t kHostileDocumentSize = 3800000;

/** An event of an unknown type whose element holds a wide array 78 levels deep. */
std::string wideUnknownEventDocument()
{
    std::string text = R"({"timestamp":"2023-06-15T12:34:56.789Z","objects":[{"typename":"zyl.meta.data.Event",)"
        R"("id":1,"type":"shouting","name":"Noise","objects":[],"extra":)" + std::string(78, '[');
    while (text.size() < kHostileDocumentSize)
        text += "0,";
    return text + "0" + std::string(78, ']') + "}]}";
}

/** Counters with ids 0, 1, 2, ... each named once. */
std::string counterFloodDocument()
{
    std::string text = R"({"timestamp":"2023-06-15T12:34:56.789Z","objects":[)";
    for (int id = 0; text.size() < kHostileDocumentSize; ++id)
    {
        text += R"({"typename":"zyl.meta.data.count.Value","id":)" + std::to_string(id)
            + R"(,"value":1,"position":{"x":1,"y":2},"name":"c"},)";
    }
    text.back() = ']';
    return text + "}";
}

const std::string& documentOf(int which)
{
    static const std::string large = largeDocument();
    static const std::string small = smallDocument();
    static const std::string wideUnknownEvent = wideUnknownEventDocument();
    static const std::string counterFlood = counterFloodDocument();
    switch (which)
    {
        case 0: return large;
        case 1: return small;
        case 2: return wideUnknownEvent;
        default: return counterFlood;
    }
}

/** The unknown event's log line goes to standard output, where the report goes too: not now. */
class SilencedStdout
{
public:
    SilencedStdout()
    {
        fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0)
        {
            dup2(devNull, STDOUT_FILENO);
            close(devNull);
        }
    }

    ~SilencedStdout()
    {
        fflush(stdout);
        if (m_saved >= 0)
        {
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
        }
    }

private:
    int m_saved = -1;
};

double peakRssMb()
{
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (double) usage.ru_maxrss / 1024.0;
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
    if (state.range(0) >= 2)
        state.counters["peak_rss_MB"] = peakRssMb();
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

/**
 * The reader counting the document against a server's budget as the stream does (a reservation
 * that never waits, given back after each frame): the counting should cost little against the
 * plain parse.
 */
void BM_PeerJsonParseCounted(benchmark::State& state)
{
    using namespace nx::vms_server_plugins::analytics::stub;
    const std::string& text = documentOf((int) state.range(0));
    const auto budget = std::make_shared<PeerBudget>();
    for (auto _: state)
    {
        BudgetReservation counted(budget);
        json document = parsePeerFrameJson(text.data(), text.data() + text.size(), &counted);
        benchmark::DoNotOptimize(document);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t) text.size());
}

/** The whole conversion with the frame's document counted, as the stream client converts it. */
void BM_ConvertCounted(benchmark::State& state)
{
    using namespace nx::vms_server_plugins::analytics::stub;
    const std::string& text = documentOf((int) state.range(0));
    const auto budget = std::make_shared<PeerBudget>();
    BenchAgent agent;
    MetadataConversionState conversion;
    {
        SilencedStdout silenced;
        convertMetadataDocument(text.c_str(), 0, conversion, agent.access);
        for (auto _: state)
        {
            BudgetReservation counted(budget);
            convertMetadataDocument(text.c_str(), 0, conversion, agent.access, &counted);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t) text.size());
    if (agent.pushed == 0)
        state.SkipWithError("the conversion pushed no packet");
}

void BM_Convert(benchmark::State& state)
{
    const std::string& text = documentOf((int) state.range(0));
    const bool hostile = state.range(0) >= 2;
    BenchAgent agent;
    MetadataConversionState conversion;
    {
        SilencedStdout silenced;
        // Past the first sighting, so that every object is reported as in a steady stream.
        convertMetadataDocument(text.c_str(), 0, conversion, agent.access);
        for (auto _: state)
            convertMetadataDocument(text.c_str(), 0, conversion, agent.access);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t) text.size());
    if (hostile)
    {
        state.counters["kept_ids"] = (double) (conversion.m_first_seen.size() + conversion.m_counters.size()
            + conversion.m_active_events.size());
        state.counters["peak_rss_MB"] = peakRssMb();
    }
    // The unknown event pushes nothing.
    if (agent.pushed == 0 && state.range(0) != 2)
        state.SkipWithError("the conversion pushed no packet");
}

// Argument 0: the busy frame; 1: the quiet one; 2: the wide unknown event; 3: the counter flood.
// The parse of each runs first, so that the peak memory after it is the floor of its conversion.
BENCHMARK(BM_ParseOnly)->Arg(0)->Arg(1);
BENCHMARK(BM_PeerJsonParse)->Arg(0)->Arg(1);
BENCHMARK(BM_PeerJsonParseCounted)->Arg(0)->Arg(1);
BENCHMARK(BM_Convert)->Arg(0)->Arg(1);
BENCHMARK(BM_ConvertCounted)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseOnly)->Arg(2)->Arg(3)->Iterations(5);
BENCHMARK(BM_Convert)->Arg(2)->Arg(3)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
