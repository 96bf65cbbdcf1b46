#include "study/case_table.h"

#include <algorithm>

#include "params/params.h"

namespace servosim {

CaseTable::CaseTable(std::string base) : base_(std::move(base)) {
  const std::size_t first_lf = base_.find('\n');
  eol_ = first_lf != std::string::npos && (first_lf == 0 || base_[first_lf - 1] != '\r') ? "\n" : "\r\n";
  ends_with_line_feed_ = !base_.empty() && base_.back() == '\n';

  // The same split as the reader's: a line feed ends a row, a tab a cell.
  int row = 0, column = 0;
  const auto end_of_row = [&](std::size_t at) {
    const int value_row = row - kFirstValueRow;
    if (value_row < 0 || value_row >= kValueRows) return;
    Cell& cell = cells_[static_cast<std::size_t>(value_row)];
    cell.in_file = true;
    if (column < kValueCell) {
      // The new cells go before the carriage returns of the line end.
      std::size_t before = at;
      while (before > 0 && base_[before - 1] == '\r') --before;
      cell.begin = cell.end = std::max(before, cell.begin);
      cell.tabs_missing = kValueCell - column;
    } else if (column == kValueCell) {
      cell.end = at;
    }
  };
  for (std::size_t k = 0; k < base_.size(); ++k) {
    const char c = base_[k];
    if (c == '\n') {
      end_of_row(k);
      ++row;
      column = 0;
    } else if (c == '\t') {
      const int value_row = row - kFirstValueRow;
      if (value_row >= 0 && value_row < kValueRows) {
        Cell& cell = cells_[static_cast<std::size_t>(value_row)];
        if (column == kValueCell) cell.end = k;
        if (column == kValueCell - 1) cell.begin = k + 1;
        if (column < kValueCell - 1) cell.begin = k + 1;  // where missing cells would start
      }
      ++column;
    }
  }
  end_of_row(base_.size());
  read_end_ = base_.size();
  int line_feeds = 0;
  for (std::size_t k = 0; k < base_.size(); ++k)
    if (base_[k] == '\n' && ++line_feeds == kTableRows) {
      read_end_ = k + 1;
      break;
    }
  // A cell's own carriage returns at its end stay with the line end.
  for (Cell& cell : cells_) {
    if (!cell.in_file || cell.tabs_missing != 0) continue;
    while (cell.end > cell.begin && base_[cell.end - 1] == '\r') --cell.end;
  }
}

std::size_t CaseText::size() const {
  std::size_t n = 0;
  each([&](const char*, std::size_t size) { n += size; });
  return n;
}

std::string CaseText::bytes() const {
  std::string out;
  out.reserve(size());
  each([&](const char* data, std::size_t size) { out.append(data, size); });
  return out;
}

std::string CaseTable::with(std::vector<CellText> cells) const {
  CaseText text;
  write(std::move(cells), text);
  return text.bytes();
}

void CaseTable::write(std::vector<CellText> cells, CaseText& out) const {
  std::sort(cells.begin(), cells.end(),
            [](const CellText& a, const CellText& b) { return a.row->line < b.row->line; });
  out.base = &base_;
  out.used = 0;
  const auto piece = [&](std::size_t begin, std::size_t end) -> std::string& {
    if (out.used == out.pieces.size()) out.pieces.emplace_back();
    CaseText::Piece& p = out.pieces[out.used++];
    p.begin = begin;
    p.end = end;
    p.text.clear();
    return p.text;
  };
  std::size_t copied = 0;
  auto next = cells.begin();
  for (; next != cells.end(); ++next) {
    const Cell& cell = cells_[static_cast<std::size_t>(row_index(*next->row))];
    if (!cell.in_file) break;
    std::string& text = piece(copied, cell.begin);
    text.append(static_cast<std::size_t>(cell.tabs_missing), '\t');
    text += next->text;
    copied = cell.end;
  }
  std::string& rest = piece(copied, base_.size());
  if (next == cells.end()) return;

  // Lines beyond the end of the base: the rows up to the last one given.
  int row = kFirstValueRow;
  while (row - kFirstValueRow < kValueRows && cells_[static_cast<std::size_t>(row - kFirstValueRow)].in_file) ++row;
  for (; next != cells.end(); ++row) {
    rest += eol_;
    if (row_index(*next->row) == row - kFirstValueRow) {
      rest += "\t\t";
      rest += next->text;
      ++next;
    }
  }
  if (ends_with_line_feed_) rest += eol_;
}

}  // namespace servosim
