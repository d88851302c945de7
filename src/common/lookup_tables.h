#pragma once

// Fixed vocabulary of the configuration run: the words of the camera's rule settings in the AI
// server's terms, the event slot of each rule within an area's or a line's block of observable
// indexes, and the object classes that each tracking engine can filter.
//
// The tables are built at library load and shared by the configuration threads of all device
// agents without a lock, so they are const: nothing may add to them after load. Look names up
// with find/at or with the helpers below, which give the empty value for an unknown name.

#include <map>
#include <string>
#include <vector>

namespace nx::vms_server_plugins::analytics::stub {

/** Rule name of an area or line -> the AI server's observable typename ("zyl.observable.*"). */
extern const std::map<std::string, std::string> typenameMap2;

/** Rule name of an area or line -> the short event word used in composed observable names. */
extern const std::map<std::string, std::string> ppeNameMap;

/** Rule name of an area -> event slot within the area's block of observable indexes. */
extern const std::map<std::string, int> ZoneEventIdxMap;

/** Rule name of a line -> event slot within the line's block of observable indexes. */
extern const std::map<std::string, int> LineEventIdxMap;

// Object classes that a filter can let through, per tracking engine. The order is the order in
// which ticked classes enter a filter's class list.

/** "Object Tracker" without the deep-learning classifier. */
extern const std::vector<const char*> ot_types;
/** "Object Tracker" with the deep-learning classifier. */
extern const std::vector<const char*> ot_dlf_types;
/** "DL Object Tracker" and "DL Fisheye Tracker". */
extern const std::vector<const char*> dlot_types;
/** "DL Thermal Tracker". */
extern const std::vector<const char*> dltt_types;
/** "DL People Tracker" and "DL Skeleton Tracker". */
extern const std::vector<const char*> dlpt_types;
/** "Smoke Fire Tracker". */
extern const std::vector<const char*> sft_types;

/** The text that a text table holds for the name; the empty text when it holds none. */
std::string lookupText(const std::map<std::string, std::string>& table, const std::string& name);

/** The slot that a slot table holds for the name; 0 when it holds none. */
int lookupSlot(const std::map<std::string, int>& table, const std::string& name);

} // namespace nx::vms_server_plugins::analytics::stub
