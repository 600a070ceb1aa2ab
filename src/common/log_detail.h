// Library-internal switches of the logging functions.
#ifndef TAVRIN_SRC_COMMON_LOG_DETAIL_H
#define TAVRIN_SRC_COMMON_LOG_DETAIL_H

namespace Tavrin {
namespace log_detail {

// The default standard-error sink writes warnings and errors only from now
// on (TAVRIN_LOG_LEVEL, when set, still decides). The client layer calls it:
// a program built on it should not see the connection's chatter. Any thread.
void quietByDefault();

} // namespace log_detail
} // namespace Tavrin

#endif
