/*
 * Defines the out-of-line special members of otherattr and FrameDescriptor: the default
 * constructors set fixed starting values, and copy, assignment and destruction are memberwise
 * defaults.
 */
#include "tavrin/readers/frame_descriptor.h"

namespace Tavrin {

// immervisionSetting and immervisionSDKId start at -1; the other listed fields start at 0.
otherattr::otherattr()
    : isFlip(0), immervisionSetting(-1), immervisionSDKId(-1), length(0), sourceServerId(0),
      sourceDeviceId(0), lineInfoCount(0), serverId(0), isLast(0), reservedId(0), reservedFlag(0) {}

otherattr::otherattr(const otherattr& other) = default;
otherattr& otherattr::operator=(const otherattr& other) = default;
otherattr::~otherattr() = default;

FrameDescriptor::FrameDescriptor()
    : isAudio(0), reserved(0), time(0), duration(0), size(0), isKeyFrame(0) {}

FrameDescriptor::FrameDescriptor(const FrameDescriptor& other) = default;
FrameDescriptor& FrameDescriptor::operator=(const FrameDescriptor& other) = default;
// Members go in reverse order: attr (and its lineInfo), then data.
FrameDescriptor::~FrameDescriptor() = default;

} // namespace Tavrin
