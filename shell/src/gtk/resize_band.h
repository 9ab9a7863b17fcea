#pragma once
// The band around the web view of an undecorated window: the page does not cover
// it, and a press there resizes the window from that edge (or corner).

#include <optional>

namespace shell::gtk {

// Width of the band on each side, in logical pixels.
inline constexpr int kResizeBand = 6;
// Along an edge, this far from a corner a press takes the corner.
inline constexpr int kResizeCorner = 16;

enum class Edge { north_west, north, north_east, west, east, south_west, south, south_east };

// The edge a point of the window (x, y from its top-left corner, in a window
// width by height) resizes from, or nothing when the point is not in the band.
std::optional<Edge> band_edge_at(double x, double y, int width, int height, int band = kResizeBand,
                                 int corner = kResizeCorner);

}  // namespace shell::gtk
