#include <cstdio>
#include <tavrin/tavrin.h>

int main(int argc, char** argv) {
  using Tavrin::LiveStream;
  LiveStream stream; // closes itself when it goes out of scope
  stream.open(argc > 1 ? argv[1] : "http://127.0.0.1:8080/live");
  Tavrin::FrameDescriptor frame; // shares the frame's bytes, never copies them
  LiveStream::Pull pull = LiveStream::Pull::Frame;
  int n = 0;
  while (n < 10 && (pull = stream.next(frame, std::chrono::seconds(5))) == LiveStream::Pull::Frame)
    std::printf("frame %d: %u bytes of %s\n", ++n, frame.size, frame.attr.contentType.c_str());
  if (pull == LiveStream::Pull::TimedOut) // nothing failed: the stream is only slow
    std::fprintf(stderr, "no frame within 5 s (still waiting)\n");
  else if (n < 10)
    std::fprintf(stderr, "%s\n", stream.failure().text().c_str()); // e.g. "connection refused"
  return n < 10;
}
