/// @file
/// @brief Sizing the library for many streams in one process.
#ifndef TAVRIN_CLIENT_CAPACITY_H
#define TAVRIN_CLIENT_CAPACITY_H

#include "tavrin/common/export.h"

namespace Tavrin {

/// @brief Sizes the schedulers' poll sets for `streams` streams open at once
/// (a live or playback stream or a keep-alive channel holds one connection).
///
/// Without it a process holds about 54 connections per scheduler (two
/// schedulers per processor); a connection beyond a full poll set fails to
/// open, and that is logged. The poll set capacity becomes twice the share of
/// one scheduler plus 8 (room for an uneven spread and for reconnections),
/// never less than it already is. It applies to the schedulers made
/// afterwards: call it before the first stream opens. False, changing
/// nothing, when that capacity would be larger than the library allows
/// (65,536 descriptors per scheduler). Any thread.
TAVRIN_API bool reserveStreams(unsigned int streams);

} // namespace Tavrin

#endif
