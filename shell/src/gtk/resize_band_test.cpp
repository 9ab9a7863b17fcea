/*
 * Checks band_edge_at() with a table of points on both sides of the band's and the corners'
 * limits, including fractional ones and points outside the window.
 */
#include "resize_band.h"

#include <gtest/gtest.h>

namespace shell::gtk {
namespace {

TEST(ResizeBand, WhereAPressResizesFrom) {
  // A 200 by 100 window with a 6-pixel band and 16-pixel corners.
  struct Case {
    double x, y;
    std::optional<Edge> want;
  } cases[] = {
      {100, 50, std::nullopt},  // the page
      {6, 6, std::nullopt},     // the page's own first pixel
      {193.9, 93.9, std::nullopt}, {0, 50, Edge::west},       {5.9, 50, Edge::west},       {194, 50, Edge::east},
      {199, 50, Edge::east},       {100, 0, Edge::north},     {100, 5, Edge::north},       {100, 94, Edge::south},
      {100, 99, Edge::south},      {0, 0, Edge::north_west},  {15, 2, Edge::north_west},   {2, 15, Edge::north_west},
      {16, 2, Edge::north},        {2, 16, Edge::west},       {199, 0, Edge::north_east},  {184, 2, Edge::north_east},
      {197, 15, Edge::north_east}, {0, 99, Edge::south_west}, {199, 99, Edge::south_east}, {190, 97, Edge::south_east},
      {-1, 50, std::nullopt},      {200, 50, std::nullopt},   {100, 100, std::nullopt},
  };
  // The calls leave out band and corner, so changing the default widths makes this table fail.
  for (const auto& c : cases) EXPECT_EQ(band_edge_at(c.x, c.y, 200, 100), c.want) << c.x << "," << c.y;
  // The same point gives north_west in the table, so only the zero band can account for the empty
  // result.
  EXPECT_EQ(band_edge_at(0, 0, 200, 100, 0), std::nullopt) << "no band, nothing resizes";
}

}  // namespace
}  // namespace shell::gtk
