/// @file
/// @brief The client layer: open a URL, get frames or transaction items.
///
/// Include this header for the client layer alone, or tavrin/tavrin.h for
/// everything.
#ifndef TAVRIN_CLIENT_CLIENT_H
#define TAVRIN_CLIENT_CLIENT_H

#include "tavrin/client/capacity.h"
#include "tavrin/client/failure.h"
#include "tavrin/client/keep_alive.h"
#include "tavrin/client/live_stream.h"
#include "tavrin/client/playback_stream.h"
#include "tavrin/client/session_key.h"
#include "tavrin/client/stream_options.h"
#include "tavrin/client/transaction_query.h"
#include "tavrin/client/url.h"

#endif
