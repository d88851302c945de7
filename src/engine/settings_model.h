#pragma once

// The device-agent settings model: every analytics setting that the VMS offers for a camera, with
// its key, control, caption, default and limits, in the page layout of the VMS. It is the value of
// "deviceAgentSettingsModel" in the engine manifest.
//
// Each section builder returns the JSON text of one sub-section (or item) number n. A separator
// "," follows it unless last is true, and a line end closes it, so that the sub-sections 1 to 10
// can be joined as they are into the section's array.

#include <string>

namespace nx::vms_server_plugins::analytics::stub {

/** Sub-section n of "VA Areas": the polygon, its event and the filter block. */
std::string getzonemanifest(int n, bool last);

/** Sub-section n of "VA Lines": the line, its event and the filter block. */
std::string getlinemanifest(int n, bool last);

/** Sub-section n of "VA Non-Detection Areas": one polygon in its own group. */
std::string getndzonemanifest(int n, bool last);

/** The text field of logical rule n. */
std::string getlrmanifest(int n, bool last);

/** Sub-section n of "VA Counters". */
std::string getcountermanifest(int n, bool last);

/** A "Classification Person" group of four text fields; it belongs to no manifest. */
std::string getclassmanifest(int n, bool last);

/** The whole "deviceAgentSettingsModel" object, built afresh on every call. */
std::string deviceAgentSettingsModelText();

} // namespace nx::vms_server_plugins::analytics::stub
