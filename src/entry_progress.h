// Progress reporting for long sampler runs on the main R process.
#ifndef KESOL_PROGRESS_H
#define KESOL_PROGRESS_H

#include "kesol_arma.h"

#include <functional>

namespace kesol {

// A tick function for RunControl, for `total` iterations; an empty function
// unless `show`. With an R function as `handler`, that function is called
// with the number of iterations done, at most every 250 ms; otherwise a cli
// progress bar with the time left is shown, named by `label` when that is a
// string.
std::function<void(int)> progress_tick(int total, bool show, SEXP label, SEXP handler);

}  // namespace kesol

#endif
