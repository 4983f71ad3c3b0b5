# What a new user runs first: the help pages' examples, the demo and the
# vignette's data. They run with the fit checks on, as a user's session has
# them, and must end without a warning about convergence.

# The warnings of class "kesol_warning_diagnostics" that `expr` raises (the
# others are muffled too: a page may show one on purpose), with R's stream
# left as it was.
diagnostic_warnings <- function(expr) {
  found <- character(0)
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()), add = TRUE)
  with_fit_checks(withCallingHandlers(expr, warning = function(w) {
    if (inherits(w, "kesol_warning_diagnostics")) found <<- c(found, conditionMessage(w))
    invokeRestart("muffleWarning")
  }))
  found
}

# The source tree's copy of a file, or NULL when the tests run without it
# (R CMD check runs them on the installed package).
source_file <- function(...) {
  f <- file.path("..", "..", ...)
  if (file.exists(f)) normalizePath(f) else NULL
}

test_that("every help page's examples, \\donttest{} included, end without a convergence warning", {
  setTimeLimit(elapsed = 240, transient = TRUE)
  on.exit(setTimeLimit(), add = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  # the pages show some errors through try(): not printed here
  old <- options(show.error.messages = FALSE)
  on.exit(options(old), add = TRUE)
  db <- tools::Rd_db("KESOL")
  for (page in names(db)) {
    ex <- tempfile(fileext = ".R")
    tools::Rd2ex(db[[page]], ex, commentDonttest = FALSE)
    if (!file.exists(ex)) next
    found <- diagnostic_warnings(utils::capture.output(
      source(ex, local = new.env(parent = globalenv()))
    ))
    expect_identical(found, character(0), label = paste(page, "warnings"))
  }
})

test_that("the demo ends without a convergence warning", {
  demo <- source_file("inst", "demo", "demo.R")
  skip_if(is.null(demo), "the demo is in the source tree only")
  setTimeLimit(elapsed = 300, transient = TRUE)
  on.exit(setTimeLimit(), add = TRUE)
  # the demo sets a plan of its own; the suite's plan comes back afterwards
  if (requireNamespace("future", quietly = TRUE)) {
    plan <- future::plan()
    on.exit(future::plan(plan), add = TRUE)
  }
  dir <- tempfile("demo")
  dir.create(dir)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  found <- diagnostic_warnings(utils::capture.output(source(demo, local = new.env(parent = globalenv()))))
  expect_identical(found, character(0))
  expect_true(file.exists(file.path(dir, "demo_out", "fhn_fit.png")))
})

test_that("the vignette's weekly stock prices keep the times of the daily closes", {
  rmd <- source_file("vignettes", "getting-started.Rmd")
  skip_if(is.null(rmd), "the vignette's source is in the source tree only")
  lines <- readLines(rmd)
  from <- grep("^```\\{r stocks\\}", lines)
  to <- grep("estimate_diffusion(", lines, fixed = TRUE)
  to <- min(to[to > from]) - 1
  env <- new.env(parent = globalenv())
  eval(parse(text = lines[(from + 1):to]), env)
  daily <- stats::time(EuStockMarkets)
  weekly <- stats::time(env$weekly)
  # every fifth trading day, at its own time: mid-1991 to the end of 1997
  expect_equal(as.numeric(weekly), as.numeric(daily[seq(1, length(weekly) * 5, by = 5)]))
  expect_lt(max(weekly), 1998)
})
