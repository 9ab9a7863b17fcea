/*
 * Turns a point of a window into the edge or corner that a press there resizes, trying corners
 * before plain edges.
 */
#include "resize_band.h"

namespace shell::gtk {

std::optional<Edge> band_edge_at(double x, double y, int width, int height, int band, int corner) {
  if (band <= 0 || x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const bool left = x < band, right = x >= width - band;
  const bool top = y < band, bottom = y >= height - band;
  if (!(left || right || top || bottom)) return std::nullopt;
  // Near a corner, either edge of it takes the corner.
  const bool near_left = x < corner, near_right = x >= width - corner;
  // Being near a corner is not enough, the point must also be in the band: with the defaults, (15,
  // 2) is north_west, (16, 2) is north and (15, 15) is nothing.
  const bool near_top = y < corner, near_bottom = y >= height - corner;
  if ((top && near_left) || (left && near_top)) return Edge::north_west;
  if ((top && near_right) || (right && near_top)) return Edge::north_east;
  if ((bottom && near_left) || (left && near_bottom)) return Edge::south_west;
  if ((bottom && near_right) || (right && near_bottom)) return Edge::south_east;
  if (top) return Edge::north;
  if (bottom) return Edge::south;
  return left ? Edge::west : Edge::east;
}

}  // namespace shell::gtk
