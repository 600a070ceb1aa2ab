/*
 * Gives StreamWriter's defaulted destructor its single out-of-line definition.
 */
#include "tavrin/protocol/stream_writer.h"

namespace Tavrin {

StreamWriter::~StreamWriter() = default;

} // namespace Tavrin
