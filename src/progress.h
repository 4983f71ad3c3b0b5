// Progress reporting for long sampler runs on the main R process.
#ifndef KESOL_PROGRESS_H
#define KESOL_PROGRESS_H

#include <functional>

namespace kesol {

// A tick function for RunControl: shows a progress bar with the time left for
// `total` iterations when `show` is true; an empty function otherwise.
std::function<void(int)> progress_tick(int total, bool show);

}  // namespace kesol

#endif
