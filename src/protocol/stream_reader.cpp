#include "tavrin/protocol/stream_reader.h"

#include <cstring>

#include "tavrin/common/log.h"

namespace Tavrin {

StreamReader::StreamReader(BaseProtocol* protocol, const char* type)
    : m_protocol(protocol), m_type(type) {}

StreamReader::~StreamReader() = default;

void StreamReader::setBuffer(const char* buffer, unsigned int length) {
  m_buffer = const_cast<char*>(buffer);
  m_bufferLength = length;
}

void StreamReader::handleBaseNotification(Message* message) {
  if (message == nullptr || message->code != MSG_ATTACH || message->subCode != ATTACH_BUFFER) {
    return;
  }
  m_buffer = static_cast<char*>(message->data);
  m_baseBuffer = m_buffer;
  m_bufferLength = message->length;
  m_baseLength = message->length;
}

bool StreamReader::composeChildReader(int slot, ChildList& children, StreamReader* reader) {
  if (slot < 0 || slot >= MAX_SLOT) {
    log_warnx("The type id of reader is out of range: %d\n", slot);
    return false;
  }
  const size_t index = static_cast<size_t>(slot);
  if (index >= children.size()) {
    if (slot >= LARGE_SLOT) {
      log_warn("The type id of reader is large\n");
    }
    children.resize(index + 1, nullptr);
  }
  if (children[index] != reader) {
    delete children[index];
    children[index] = reader;
  }
  return true;
}

void StreamReader::forwardToChildren(const ChildList& children, Message* message) {
  // By index: a child's handling may not grow this list, but indexing stays
  // valid even if it did.
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i] != nullptr) {
      children[i]->notify(message);
    }
  }
}

void StreamReader::deleteChildren(ChildList& children) {
  for (StreamReader*& child : children) {
    delete child;
    child = nullptr;
  }
  children.clear();
}

bool StreamReader::sameType(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

} // namespace Tavrin
