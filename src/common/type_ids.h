/*
 * Supplies the fixed texts for event and object types, plus one name, as constants with no logic
 * of their own. Each is a namespace-scope static, so every source file that includes this header
 * builds its own copy during static initialisation. Static objects defined below the include in
 * the same source file can rely on them. The same constant has a different address in each source
 * file, so compare by value.
 */
#pragma once

// The type identifiers with which the plug-in speaks to the VMS: the manifests declare them and
// the metadata conversion puts them on what it emits. All take the one prefix "jov.videoa.".

#include <string>

namespace nx::vms_server_plugins::analytics::stub {

// Event types.
static const std::string kLineCrossingEventType = "jov.videoa.lineCrossing";
static const std::string kObjectInTheAreaEventType = "jov.videoa.objectInTheArea";
static const std::string kDwellEventType = "jov.videoa.dwell";
static const std::string kEnterEventType = "jov.videoa.enter";
static const std::string kExitEventType = "jov.videoa.exit";
static const std::string kAppearEventType = "jov.videoa.appear";
static const std::string kDisappearEventType = "jov.videoa.disappear";
// Lower case throughout, unlike "lineCrossing": comparison is case-sensitive, so the text can't be
// derived from the constant's name.
static const std::string kHandsUpEventType = "jov.videoa.handsup";
static const std::string kStoppedEventType = "jov.videoa.stopped";
static const std::string kTailgatingEventType = "jov.videoa.tailgating";
static const std::string kDirectionEventType = "jov.videoa.direction";
static const std::string kFallEventType = "jov.videoa.fall";
static const std::string kAggressiveEventType = "jov.videoa.aggressive";
static const std::string kQRcodeEventType = "jov.videoa.qrcodeEvent";
// "linecounter" and "counterevent" are event types, while plain "counter" further down is an
// object type; a search for "counter" would hit all three, so compare whole texts.
static const std::string kCounterEventType = "jov.videoa.linecounter";
static const std::string kGenericCounterEventType = "jov.videoa.counterevent";
static const std::string kAbandedEventType = "jov.videoa.abandonded"; //< Spelled so on the wire.
static const std::string kRemovedEventType = "jov.videoa.removed";
static const std::string kUnknownEventType = "jov.videoa.unknown";
static const std::string kTamperEventType = "jov.videoa.tamper";
static const std::string kLogicalEventType = "jov.videoa.logical";
static const std::string kAbsenceEventType = "jov.videoa.absence";

// Object types.
static const std::string kCarObjectType = "jov.videoa.car";
static const std::string kTruckObjectType = "jov.videoa.truck";
static const std::string kBicycleObjectType = "jov.videoa.bicycle";
static const std::string kClutterObjectType = "jov.videoa.clutter";
static const std::string kPersonObjectType = "jov.videoa.person";
static const std::string kVehicleObjectType = "jov.videoa.vehicle";
static const std::string kVanObjectType = "jov.videoa.van";
static const std::string kMotorcycleObjectType = "jov.videoa.motorcycle";
static const std::string kBoatObjectType = "jov.videoa.boat";
static const std::string kBagObjectType = "jov.videoa.bag";
static const std::string kForkliftObjectType = "jov.videoa.forklift";
// The event's text is "qrcodeEvent", without the underscore, so neither text can be built from the
// other by adding or cutting a suffix.
static const std::string kQRCodeObjectType = "jov.videoa.qr_code";
// Begins with the whole text of the bus type, so a starts-with test for "jov.videoa.bus" would
// accept this one too.
static const std::string kBusTruckObjectType = "jov.videoa.bus_truck";
static const std::string kBusObjectType = "jov.videoa.bus";
static const std::string kGroupOfPeopleObjectType = "jov.videoa.groupofpeople";
static const std::string kObjectType = "jov.videoa.obj";
static const std::string kCounterObjectType = "jov.videoa.counter";
static const std::string kUnclassifiedObjectType = "jov.videoa.unclassified";
static const std::string kSmokeObjectType = "jov.videoa.smoke";
static const std::string kFireObjectType = "jov.videoa.fire";

// Contains spaces and lacks the common prefix: a name, not a type identifier.
static const std::string kPluginName = "Orvo Ai Server plugin";

} // namespace nx::vms_server_plugins::analytics::stub
