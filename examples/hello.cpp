// A first look at libtavrin: a thread, an event, a log callback and a state
// machine, each saying what it did.
#include <cstdio>

#include "tavrin/tavrin.h"

namespace {

// Adds no newline of its own, so each message must end with one, as the one sent below does.
void onLog(int severity, const char* message) { std::printf("log(%d): %s", severity, message); }

void worker(Tavrin::AprThread::StopFlag* stop, void* argument) {
  // The argument is the &done passed to start, so this cast must match that type.
  auto* done = static_cast<Tavrin::AprCond*>(argument);
  std::printf("worker: running (stop=%d)\n", stop->load() ? 1 : 0);
  done->set();
}

} // namespace

int main() {
  std::printf("page size: %d\n", Tavrin::getpagesize());

  Tavrin::AprCond done(false);
  Tavrin::AprThread thread;
  thread.start(worker, &done);
  // Prints "no" when timedwait returns false, meaning the worker did not set done within the limit
  // given.
  std::printf("main: worker signalled: %s\n", done.timedwait(5000000) ? "yes" : "no");
  thread.wait();

  trace_set_log_callback(onLog);
  log_msgx("hello from %s\n", "tavrin");
  trace_set_log_callback(nullptr);

  // Each state is its own bit: 1, 2 and 4.
  enum { IDLE = 1, CONNECTING = 2, CONNECTED = 4 };
  Tavrin::ZoStateMachine machine(IDLE);
  machine.SetRule(CONNECTING, IDLE);
  machine.SetRule(CONNECTED, CONNECTING);
  // Tried while still in IDLE, before the other two calls, so it tests a jump that no single rule
  // names; the order of these calls matters.
  const bool skip = machine.SetState(CONNECTED);
  const bool first = machine.SetState(CONNECTING);
  const bool second = machine.SetState(CONNECTED);
  std::printf("state machine: idle->connected %s, idle->connecting %s, connecting->connected %s\n",
              skip ? "allowed" : "refused", first ? "allowed" : "refused",
              second ? "allowed" : "refused");
  return 0;
}
