// Whether the data windows of tiles cover their image once: no gaps, no
// overlaps, nothing outside.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "render_host.h"

namespace host {

std::string windowText(const TileWindow& w) {
  char text[128];
  std::snprintf(text, sizeof text, "x %d..%d, y %d..%d", w.x, w.x + w.width - 1, w.y,
                w.y + w.height - 1);
  return text;
}

namespace {

bool intersects(const TileWindow& a, const TileWindow& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
         b.y < a.y + a.height;
}

// The first pixel of `display` (top row first) that no window covers, when
// the windows lie inside it and do not overlap. The top row of a gap starts
// on a row where some window ends (or on the first row), so those rows are
// the only ones to sweep.
bool firstUncovered(const TileWindow& display, const std::vector<TileWindow>& windows, int* gx,
                    int* gy, int* gend) {
  std::vector<int> rows = {display.y};
  for (const TileWindow& w : windows)
    if (w.y + w.height < display.y + display.height) rows.push_back(w.y + w.height);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<std::pair<int, int>> spans;
  for (const int y : rows) {
    spans.clear();
    for (const TileWindow& w : windows)
      if (w.y <= y && y < w.y + w.height) spans.emplace_back(w.x, w.x + w.width);
    std::sort(spans.begin(), spans.end());
    int x = display.x;
    for (const auto& s : spans) {
      if (s.first > x) break;
      x = std::max(x, s.second);
    }
    if (x < display.x + display.width) {
      *gx = x;
      *gy = y;
      int end = display.x + display.width;
      for (const auto& s : spans)
        if (s.first >= x) end = std::min(end, s.first);
      *gend = end;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string tileCoverError(const TileWindow& display, const std::vector<TileWindow>& windows,
                           const std::vector<std::string>& names) {
  auto name = [&](size_t i) {
    return i < names.size() ? "'" + names[i] + "'" : "tile " + std::to_string(i + 1);
  };
  if (windows.empty()) return "no tiles";
  for (size_t i = 0; i < windows.size(); ++i) {
    const TileWindow& w = windows[i];
    if (w.width < 1 || w.height < 1 || w.x < display.x || w.y < display.y ||
        w.x + w.width > display.x + display.width || w.y + w.height > display.y + display.height)
      return name(i) + ": its pixels (" + windowText(w) + ") are not inside the full image (" +
             windowText(display) + ")";
  }
  // Sorted by top row, a window can only overlap the later ones that start
  // above its bottom row.
  std::vector<size_t> order(windows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return windows[a].y != windows[b].y ? windows[a].y < windows[b].y : a < b;
  });
  for (size_t i = 0; i < order.size(); ++i) {
    const TileWindow& a = windows[order[i]];
    for (size_t j = i + 1; j < order.size() && windows[order[j]].y < a.y + a.height; ++j) {
      const TileWindow& b = windows[order[j]];
      if (!intersects(a, b)) continue;
      TileWindow both;
      both.x = std::max(a.x, b.x);
      both.y = std::max(a.y, b.y);
      both.width = std::min(a.x + a.width, b.x + b.width) - both.x;
      both.height = std::min(a.y + a.height, b.y + b.height) - both.y;
      const size_t first = std::min(order[i], order[j]), second = std::max(order[i], order[j]);
      return name(first) + " and " + name(second) + " overlap (" + windowText(both) + ")";
    }
  }
  int gx = 0, gy = 0, gend = 0;
  if (firstUncovered(display, windows, &gx, &gy, &gend)) {
    char text[160];
    std::snprintf(text, sizeof text, "no tile covers pixels x %d..%d of row %d", gx, gend - 1, gy);
    return text;
  }
  return "";
}

}  // namespace host
