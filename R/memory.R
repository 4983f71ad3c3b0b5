# The memory a run needs for what it keeps, and the refusal, before anything
# runs, of a run whose result would not fit.

# Bytes this R process may still use: the smallest of the system's available
# memory, the limit of its control group and its address-space limit, as far
# as they are known (Inf otherwise). options(KESOL.memory_limit = bytes)
# overrides them.
memory_available <- function() {
  limit <- getOption("KESOL.memory_limit")
  if (!is.null(limit)) {
    if (!(is.numeric(limit) && length(limit) == 1 && !is.na(limit) && limit > 0)) {
      abort_kesol(sprintf(
        "`options(KESOL.memory_limit =)` must be a single positive number of bytes (such as `8e9`), not %s.",
        describe_value(limit)
      ), class = c("kesol_error_option", "kesol_error_argument"), arg = "KESOL.memory_limit")
    }
    return(as.numeric(limit))
  }
  min(meminfo_available(), cgroup_available(), address_space_available())
}

read_number_file <- function(path) {
  x <- tryCatch(suppressWarnings(readLines(path, n = 1L, warn = FALSE)), error = function(e) "")
  if (length(x) == 0) NA_real_ else suppressWarnings(as.numeric(x))
}

meminfo_available <- function() {
  lines <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character())
  hit <- grep("^MemAvailable:", lines, value = TRUE)
  if (length(hit) == 0) {
    return(Inf)
  }
  as.numeric(gsub("[^0-9]", "", hit[1])) * 1024
}

# The limit of this process's control group (version 2, or version 1) less
# what the group uses already.
cgroup_available <- function() {
  groups <- tryCatch(readLines("/proc/self/cgroup", warn = FALSE), error = function(e) character())
  v2 <- sub("^0::", "", grep("^0::", groups, value = TRUE))
  dirs <- unique(c(if (length(v2)) file.path("/sys/fs/cgroup", v2[1]), "/sys/fs/cgroup"))
  for (d in dirs) {
    max <- read_number_file(file.path(d, "memory.max"))
    if (is.finite(max)) {
      return(max - read_number_file(file.path(d, "memory.current")) %|% 0)
    }
  }
  v1 <- sub("^[0-9]+:memory:", "", grep("^[0-9]+:memory:", groups, value = TRUE))
  for (d in unique(c(if (length(v1)) file.path("/sys/fs/cgroup/memory", v1[1]), "/sys/fs/cgroup/memory"))) {
    max <- read_number_file(file.path(d, "memory.limit_in_bytes"))
    if (is.finite(max) && max < 2^60) {
      return(max - read_number_file(file.path(d, "memory.usage_in_bytes")) %|% 0)
    }
  }
  Inf
}

# An address-space limit (ulimit -v) less the address space used now.
address_space_available <- function() {
  limits <- tryCatch(readLines("/proc/self/limits", warn = FALSE), error = function(e) character())
  hit <- grep("^Max address space", limits, value = TRUE)
  if (length(hit) == 0) {
    return(Inf)
  }
  soft <- suppressWarnings(as.numeric(strsplit(trimws(sub("^Max address space", "", hit[1])), " +")[[1]][1]))
  if (!is.finite(soft)) {
    return(Inf)
  }
  status <- tryCatch(readLines("/proc/self/status", warn = FALSE), error = function(e) character())
  size <- grep("^VmSize:", status, value = TRUE)
  used <- if (length(size)) as.numeric(gsub("[^0-9]", "", size[1])) * 1024 else 0
  soft - used
}

`%|%` <- function(x, y) if (is.na(x)) y else x

# A large record in an environment, so that it is handed from the sampler to
# the fit and reshaped there without a copy: take_record() empties the box
# (NULL for an empty box or none).
record_box <- function(x) {
  box <- new.env(parent = emptyenv())
  box$x <- x
  box
}

take_record <- function(box) {
  if (!is.environment(box) || !exists("x", envir = box, inherits = FALSE)) {
    return(NULL)
  }
  x <- box$x
  rm("x", envir = box)
  x
}

# The size of what a run returns: per chain, `kept` draws of `values` numbers
# each (parameters, and latent values when all are kept) and `records` 0/1
# records, and per latent value a summary of `summary_values` numbers.
result_bytes <- function(kept, values, records, chains, n_latent = 0, summary_values = 0) {
  chains * (kept * (8 * values + 4 * records) + 8 * n_latent * summary_values)
}

format_bytes <- function(x) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  k <- if (x < 1000) 1 else min(length(units), floor(log(x, 1000)) + 1)
  if (k == 1) {
    return(sprintf("%.0f bytes", x))
  }
  sprintf("%.3g %s", x / 1000^(k - 1), units[k])
}

# Refuses a run whose result would not fit: about twice its size is held
# while the result is made (the sampler's records, then the fit's arrays),
# and no single matrix may have 2^31 or more elements.
check_result_size <- function(kept, n_params, n_latent, keep_latent, n_probs, records,
                              chains, call) {
  kept <- as.numeric(kept)
  chains <- as.numeric(chains)
  values <- n_params + if (keep_latent == "all") n_latent else 0
  summary_values <- if (keep_latent == "summary") 2 + 5 * n_probs else 0
  size <- result_bytes(kept, values, records, chains, n_latent, summary_values)
  need <- 2 * size
  avail <- memory_available()
  too_many <- kept * chains * values >= .Machine$integer.max
  if (!too_many && need <= avail) {
    return(invisible(size))
  }
  what <- sprintf(
    "%s kept draw%s per chain x %s value%s%s",
    format(kept, big.mark = ",", scientific = FALSE), plural(kept),
    format(values, big.mark = ",", scientific = FALSE), plural(values),
    if (chains > 1) sprintf(" x %d chains", chains) else ""
  )
  why <- if (too_many) {
    sprintf("its draws (%s) would be more values than one array can hold (2^31 - 1)", what)
  } else {
    sprintf(
      "it would return about %s (%s) and needs about twice that while the result is made, but about %s of memory is available",
      format_bytes(size), what, format_bytes(max(avail, 0))
    )
  }
  tips <- c(
    "a larger `thin` or fewer iterations after the burn-in (`iter`, `burnin`)",
    if (keep_latent == "all" && n_latent > 0) {
      sprintf("keep_latent = \"summary\" or \"none\" (%s of the %s values of a draw are latent values)",
        format(n_latent, big.mark = ","), format(values, big.mark = ","))
    },
    if (chains > 1) "fewer chains",
    if (!too_many) "options(KESOL.memory_limit = <bytes>) if more memory will be free"
  )
  abort_kesol(
    paste0(
      "This run is too large: ", why, ".\nReduce it with ",
      paste(tips, collapse = "; or "), "."
    ),
    class = c("kesol_error_size", "kesol_error_argument"), call = call,
    size = size, available = avail
  )
}

# The size check of a job: kept draws per chain of the parameters (and of the
# latent values when all are kept), and the 0/1 records of the parameter moves.
check_job_size <- function(job, call) {
  kept <- job$iter %/% job$thin - job$burnin %/% job$thin
  records <- job$diff_free + (job$drift_free && job$drift_method == "random_walk")
  n_latent <- if (is.null(job$series_job)) 0 else nrow(job$series_job$missing)
  check_result_size(kept, length(job$pars), n_latent, job$keep_latent %||% "all",
    length(latent_summary_probs), records, job$chains %||% 1, call
  )
}

format_count <- function(x) format(x, big.mark = ",", scientific = x >= 1e7, digits = 6)

# Refuses, before it is made, a result of about `bytes` bytes (everything
# the call holds at its peak) that would not fit in the memory available:
# an error of class "kesol_error_size" that names the size, what it is made
# of (`what`) and what would make it smaller (`tips`).
check_alloc <- function(bytes, purpose, call, tips, what = NULL) {
  avail <- memory_available()
  if (bytes <= avail) {
    return(invisible(bytes))
  }
  abort_kesol(
    sprintf(
      "This request is too large: %s would need about %s of memory%s, but about %s is available.\nReduce it with %s%s.",
      purpose, format_bytes(bytes), if (is.null(what)) "" else sprintf(" (%s)", what),
      format_bytes(max(avail, 0)), paste(tips, collapse = "; or "),
      "; or options(KESOL.memory_limit = <bytes>) if more memory will be free"
    ),
    class = c("kesol_error_size", "kesol_error_argument"), call = call,
    size = bytes, available = avail
  )
}

# Peak bytes of simulate_diffusion(): the library's grid of one path (two
# doubles a point), and the kept points of all paths held twice while they
# are bound into the data frame (time, x1, x2 and the series number).
sim_bytes <- function(design, kept, nsim) {
  grid_points <- as.numeric(design$grid_points %||% design$n)
  16 * grid_points + 2 * 32 * as.numeric(kept) * nsim
}

sim_size_tips <- function(on_grid) {
  if (on_grid) {
    c("a smaller `n` (with a larger `dt` for the same time span)", "fewer paths (`nsim`)")
  } else {
    c("a larger `max_step`", "fewer `times`", "fewer paths (`nsim`)")
  }
}

# Peak bytes of brownian_bridge(): the bridge of `n` points in `d`
# coordinates from the library, and its data frame with the times.
bridge_bytes <- function(n, d) {
  8 * as.numeric(n) * (2 * d + d + 1)
}

# Peak bytes of simulate() of a fit: the picked draws (`n_params` values
# each), and per replication and series a data frame of `points` rows (sim,
# series, time, x1, x2), bound into one and copied.
replicate_bytes <- function(nsim, points, n_params = 0) {
  as.numeric(nsim) * (3 * 40 * points + 2 * 8 * n_params)
}

# Peak bytes of predict() of a fit: the picked draws, the paths of every
# series (nsim x times x 2 doubles) and the matrix of one coordinate taken
# from them.
predict_bytes <- function(nsim, n_times, n_series, n_params = 0) {
  8 * as.numeric(nsim) * (n_times * (2 * n_series + 1) + 2 * n_params)
}
