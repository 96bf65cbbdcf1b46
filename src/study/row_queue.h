// The rows of a search's rounds on their way to the results file: each
// round's rows by candidate, written in order, oldest round first, in
// pieces of about kPiece bytes. Writing may stop between any two
// candidates (when the pool's threads have run out of work, say) and go on
// at the next call, so that the rows of a large round are written over the
// rounds that follow it. A written round's buffers, with their capacity,
// are taken by a round to come: no buffer is allocated again, nor freed on
// another thread than its own.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace servosim {

class RowQueue {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 18;

  // The buffers of a round of n candidates, each empty.
  std::vector<std::string> take(std::size_t n) {
    std::vector<std::string> chunks;
    if (!spare_.empty()) {
      chunks = std::move(spare_.back());
      spare_.pop_back();
    }
    if (chunks.size() < n) chunks.resize(n);
    for (std::size_t k = 0; k < n; ++k) chunks[k].clear();
    return chunks;
  }

  // The rows of a round: its first `count` buffers, in order.
  void push(std::vector<std::string> chunks, std::size_t count) { waiting_.push_back({std::move(chunks), count}); }

  // Nothing is waiting, nor held in a piece.
  bool empty() const { return waiting_.empty() && piece_.empty(); }

  // Joins the waiting rows into pieces and hands each to `write` (false:
  // the write failed), asking `more` before each candidate's rows; when it
  // says no, the rest waits for the next call. The last piece is handed
  // over once nothing is left waiting. False when a write failed.
  template <class More, class Write>
  bool write(const More& more, const Write& write) {
    while (!waiting_.empty()) {
      Round& w = waiting_.front();
      for (; written_ < w.count; ++written_) {
        if (!more()) return true;
        piece_ += w.chunks[written_];
        if (piece_.size() >= kPiece && !hand_over(write)) return false;
      }
      spare_.push_back(std::move(w.chunks));
      waiting_.pop_front();
      written_ = 0;
    }
    return hand_over(write);
  }

 private:
  struct Round {
    std::vector<std::string> chunks;
    std::size_t count;
  };

  template <class Write>
  bool hand_over(const Write& write) {
    if (piece_.empty()) return true;
    if (!write(static_cast<const std::string&>(piece_))) return false;
    piece_.clear();
    return true;
  }

  std::deque<Round> waiting_;  // the oldest's first written_ written already
  std::size_t written_ = 0;
  std::vector<std::vector<std::string>> spare_;
  std::string piece_;
};

}  // namespace servosim
