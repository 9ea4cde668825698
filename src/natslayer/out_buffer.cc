/*
 * Buffers outgoing bytes in fixed-size chunks. Append copies into the last chunk and takes another
 * from the ChunkPool when it is full. Clear hands every chunk back, and the pool keeps at most
 * kMaxFree of them. Buffers builds a gather list over the chunks that hold bytes.
 */
#include "natslayer/out_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace natslayer {

std::unique_ptr<char[]> ChunkPool::Take() {
  if (free_.empty()) return std::unique_ptr<char[]>(new char[kChunkSize]);
  std::unique_ptr<char[]> chunk = std::move(free_.back());
  free_.pop_back();
  return chunk;
}

void ChunkPool::Give(std::unique_ptr<char[]> chunk) {
  // A chunk beyond the bound is freed here when the unique_ptr goes out of scope.
  if (free_.size() < kMaxFree) free_.push_back(std::move(chunk));
}

void OutBuffer::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (chunks_.empty() || chunks_.back().used == ChunkPool::kChunkSize) {
      chunks_.push_back(Chunk{pool_.Take(), 0});
    }
    Chunk& last = chunks_.back();
    // With 65000 of 65536 bytes used, appending 1000 bytes puts 536 here; the next pass takes a
    // fresh chunk for the other 464.
    const size_t n = std::min(bytes.size(), ChunkPool::kChunkSize - last.used);
    std::memcpy(last.data.get() + last.used, bytes.data(), n);
    last.used += n;
    size_ += n;
    bytes.remove_prefix(n);
  }
}

void OutBuffer::AppendAll(OutBuffer& other) {
  for (Chunk& c : other.chunks_) chunks_.push_back(std::move(c));
  size_ += other.size_;
  other.chunks_.clear();
  other.size_ = 0;
}

void OutBuffer::Swap(OutBuffer& other) {
  chunks_.swap(other.chunks_);
  std::swap(size_, other.size_);
}

void OutBuffer::Clear() {
  for (Chunk& c : chunks_) pool_.Give(std::move(c.data));
  chunks_.clear();
  size_ = 0;
}

const std::vector<boost::asio::const_buffer>& OutBuffer::Buffers() {
  buffers_.clear();
  for (const Chunk& c : chunks_) {
    // Chunks with nothing written are left out of the list.
    if (c.used > 0) buffers_.emplace_back(c.data.get(), c.used);
  }
  return buffers_;
}

}  // namespace natslayer
