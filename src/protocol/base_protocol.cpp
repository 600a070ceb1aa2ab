/*
 * Gives BaseProtocol's defaulted destructor its single out-of-line definition.
 */
#include "tavrin/protocol/base_protocol.h"

namespace Tavrin {

BaseProtocol::~BaseProtocol() = default;

} // namespace Tavrin
