// The rows of a search's rounds on their way to the results file: each
// round's rows by candidate, written in order, oldest round first, in
// pieces of about kPiece bytes. A round joins the queue before it runs: a
// candidate's rows may be written as soon as they are marked ready, while
// the rest of the round still runs. Writing may stop between any two
// candidates (when the pool's threads have run out of work, say) and go on
// at the next call, so that the rows of a large round are written over the
// rounds that follow it. A written round's buffers, with their capacity,
// are taken by a round to come: no buffer is allocated again, nor freed on
// another thread than its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace servosim {

class RowQueue {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 18;

  // A round's rows by candidate. While it runs, candidate k's rows go into
  // chunk(k), which is then marked ready (by the thread that filled it);
  // chunk(k) stays where it is until the round is written.
  class Round {
   public:
    std::string& chunk(std::size_t k) { return chunks_[k]; }
    void mark_ready(std::size_t k) { ready_[k].store(true, std::memory_order_release); }

   private:
    friend class RowQueue;
    bool ready(std::size_t k) const { return ended_ || ready_[k].load(std::memory_order_acquire); }

    std::vector<std::string> chunks_;
    std::unique_ptr<std::atomic<bool>[]> ready_;
    std::size_t capacity_ = 0;  // of ready_
    std::size_t count_ = 0;     // the round's candidates
    bool ended_ = false;        // every chunk is ready
  };

  // A round of n candidates about to run, at the end of the queue: its
  // chunks empty, none ready.
  Round& open(std::size_t n) {
    Round round;
    if (!spare_.empty()) {
      round = std::move(spare_.back());
      spare_.pop_back();
    }
    if (round.chunks_.size() < n) round.chunks_.resize(n);
    for (std::size_t k = 0; k < n; ++k) round.chunks_[k].clear();
    if (round.capacity_ < n) {
      round.ready_.reset(new std::atomic<bool>[n]);
      round.capacity_ = n;
    }
    for (std::size_t k = 0; k < n; ++k) round.ready_[k].store(false, std::memory_order_relaxed);
    round.count_ = n;
    round.ended_ = false;
    waiting_.push_back(std::move(round));
    return waiting_.back();
  }

  // The round opened last has ended: every chunk is ready.
  void end() { waiting_.back().ended_ = true; }
  // The round opened last is dropped, whatever of it was written.
  void drop() {
    if (waiting_.size() == 1) written_ = 0;
    spare_.push_back(std::move(waiting_.back()));
    waiting_.pop_back();
  }

  // Nothing is waiting, nor held in a piece.
  bool empty() const { return waiting_.empty() && piece_.empty(); }

  // Joins the waiting rows that are ready into pieces and hands each to
  // `write` (false: the write failed), asking `more` before each
  // candidate's rows; when it says no, or a candidate's rows are not ready
  // yet, the rest waits for the next call. The last piece is handed over
  // once every round has been written. False when a write failed.
  template <class More, class Write>
  bool write(const More& more, const Write& write) {
    while (!waiting_.empty()) {
      Round& w = waiting_.front();
      for (; written_ < w.count_; ++written_) {
        if (!more() || !w.ready(written_)) return true;
        piece_ += w.chunks_[written_];
        if (piece_.size() >= kPiece && !hand_over(write)) return false;
      }
      if (!w.ended_) return true;
      spare_.push_back(std::move(w));
      waiting_.pop_front();
      written_ = 0;
    }
    return hand_over(write);
  }

 private:
  template <class Write>
  bool hand_over(const Write& write) {
    if (piece_.empty()) return true;
    if (!write(static_cast<const std::string&>(piece_))) return false;
    piece_.clear();
    return true;
  }

  std::deque<Round> waiting_;  // the oldest's first written_ written already
  std::size_t written_ = 0;
  std::vector<Round> spare_;
  std::string piece_;
};

}  // namespace servosim
