// Squared distances from one query to every row of a dense row-major matrix, as the sequence
// road measures them one vector at a time, but read in place from the matrix's memory.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kestrune::router {

// rows x columns values, row after row, each a float or a double; a double is rounded to the
// nearest float before it is used.
struct RowMatrix {
    enum class Element { F32, F64 };
    const void* data;
    Element element;
    std::size_t rows;
    std::size_t columns;
};

// One distance per row, in row order: over the first min(|query|, columns) components, from
// -0.0, (query[j] - row[j])^2 added for increasing j in single precision, exactly as
// squared_distance. Eight rows are measured at a time, one per vector lane.
std::vector<float> row_distances(std::span<const float> query, const RowMatrix& matrix);

}  // namespace kestrune::router
