/*
 * Builds the JSON metadata for one video frame, either computed from the frame number or copied
 * from a template. Neither function keeps state between calls, so the same arguments give the same
 * document and any frame can be produced on its own. Positions in the computed scene come from
 * modular arithmetic on the frame index, and the event in it depends on the position worked out
 * for the person.
 */
#include "metadata_scene.h"

namespace ai_server_sim {

namespace {

// The corners run around the rectangle from (x, y), so consecutive points share an edge. Nothing
// is clamped to the frame space.
json box(int x, int y, int w, int h)
{
    return json::array({
        {{"x", x}, {"y", y}},
        {{"x", x + w}, {"y", y}},
        {{"x", x + w}, {"y", y + h}},
        {{"x", x}, {"y", y + h}},
    });
}

} // namespace

json generatedScene(uint64_t frameIndex, int64_t timestampUs)
{
    // Frame space is 0 to 65535 on both axes.
    constexpr int kTravel = 56000;
    // The remainder is taken in 64 bits before the cast, so a large frame index cannot overflow
    // the int. The person jumps back to 2000 every 140 frames (56000 / 400); frame 50 gives 22000.
    const int personX = 2000 + static_cast<int>((frameIndex * 400) % kTravel);
    // The car repeats every 80 frames (56000 / 700); frame 10 gives 53000.
    const int carX = 60000 - static_cast<int>((frameIndex * 700) % kTravel);

    json objects = json::array();
    objects.push_back({
        {"typename", "zyl.meta.data.Object"},
        {"id", 1},
        {"width", 4000},
        {"height", 12000},
        {"outline", box(personX, 30000, 4000, 12000)},
        {"meta", json::array({
            {{"typename", "zyl.meta.data.classification.Confidence"}, {"class", "Person"},
                {"value", 0.92}},
            {{"typename", "zyl.meta.data.classification.Name"}, {"value", "Person"}},
            {{"typename", "zyl.meta.data.object.Height"}, {"value", 1.78}},
            {{"typename", "zyl.meta.data.object.Area"}, {"value", 0.7}},
            {{"typename", "zyl.meta.data.SegmentedColourSignature"},
                {"segments", {
                    {"torso", {{"colours", json::array({
                        {{"colour_name", "red"}, {"proportion", 0.7}},
                        {{"colour_name", "white"}, {"proportion", 0.3}}})}}},
                    {"legs", {{"colours", json::array({
                        {{"colour_name", "blue"}, {"proportion", 0.9}}})}}}}}},
        })},
    });
    objects.push_back({
        {"typename", "zyl.meta.data.Object"},
        {"id", 2},
        {"width", 9000},
        {"height", 6000},
        {"outline", box(carX, 45000, 9000, 6000)},
        {"meta", json::array({
            {{"typename", "zyl.meta.data.classification.Confidence"}, {"class", "car"},
                {"value", 0.88}},
            {{"typename", "zyl.meta.data.ColourSignature"},
                {"colours", json::array({{{"colour_name", "silver"}, {"proportion", 0.8}}})}},
            {{"typename", "zyl.meta.data.object.Speed"}, {"value", 8.5}},
        })},
    });
    // The integer division keeps growing while the positions wrap: frames 0 to 99 give 0, frame
    // 250 gives 2.
    objects.push_back({
        {"typename", "zyl.meta.data.count.Value"},
        {"id", 100},
        {"value", static_cast<int>(frameIndex / 100)},
        {"position", {{"x", 2000}, {"y", 2000}}},
        {"name", "Sim counter"},
    });
    // The test uses the left edge of the person's box. It holds for frames 45 (x = 20000) to 94 (x
    // = 39600) of each 140-frame walk.
    if (personX >= 20000 && personX < 40000)
    {
        objects.push_back({
            {"typename", "zyl.meta.data.Event"},
            {"id", 10},
            {"type", "presence"},
            {"name", "Sim area"},
            {"objects", json::array({
                {{"typename", "zyl.rules.Rule"}, {"name", "Sim area"}},
                {{"typename", "zyl.meta.data.Zone"}, {"type", "polygon"}},
                {{"typename", "zyl.meta.data.Object"}, {"meta", json::array({
                    {{"typename", "zyl.meta.data.classification.Name"}, {"value", "Person"}}})}},
            })},
        });
    }
    return json{{"timestamp", isoTimestampUs(timestampUs)}, {"objects", std::move(objects)}};
}

json stampTemplate(const json& tmpl, int64_t timestampUs)
{
    // Work on a copy, so that the caller's template stays unchanged for the next frame.
    json doc = tmpl;
    // Without this check a null template would turn into an object, and an array or a plain value
    // would make the string index throw.
    if (doc.is_object())
        doc["timestamp"] = isoTimestampUs(timestampUs);
    return doc;
}

} // namespace ai_server_sim
