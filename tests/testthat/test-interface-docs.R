# The installed help pages as a user reads them (tools::checkRd does not see
# text cut off at an unescaped %).

help_db <- tools::Rd_db("KESOL")

help_text <- function(page) {
  old <- options(useFancyQuotes = FALSE)
  on.exit(options(old))
  file <- tempfile()
  tools::Rd2txt(help_db[[paste0(page, ".Rd")]], out = file, options = list(underline_titles = FALSE))
  paste(trimws(readLines(file)), collapse = " ")
}

test_that("help pages render to their last sentence", {
  cases <- list(
    c("print.kesol_fit", "95% interval and R-hat of every parameter that was not fixed; then the warnings the run gave when it ended, if any (see 'summary.kesol_fit()')."),
    c("latent_summary", "'\"50%\"' and '\"97.5%\"' by default)."),
    c("plot.kesol_fit", "so it is not drawn unless asked for."),
    c("summary.kesol_fit", "still accepted more often than the target, which is no fault."),
    c("estimate_diffusion", "and no array may hold 2^31 values or more."),
    c("predict.kesol_fit", "one row per series, time and coordinate.")
  )
  for (case in cases) {
    text <- gsub("\\s+", " ", help_text(case[1]))
    expect_true(grepl(case[2], text, fixed = TRUE), label = case[1])
  }
})

test_that("every page is Markdown rendered, and every function and method has an example", {
  pages <- sub("\\.Rd$", "", names(help_db))
  for (page in pages) {
    text <- help_text(page)
    expect_false(grepl("`", text, fixed = TRUE), label = paste(page, "has raw backticks"))
    expect_false(grepl("\\[[A-Za-z_.:]+\\(\\)\\]", text), label = paste(page, "has a raw link"))
    if (page != "KESOL-package") {
      expect_match(text, "Examples:", fixed = TRUE, label = page)
    }
  }
  methods <- c("print.kesol_fit", "summary.kesol_fit", "coef.kesol_fit", "as.array.kesol_fit",
               "as.mcmc.kesol_fit", "kesol_draws", "latent_summary", "kesol_path",
               "simulate.kesol_fit", "predict.kesol_fit", "nobs.kesol_fit", "fitted.kesol_fit")
  expect_true(all(methods %in% pages))
  usage <- help_text("kesol_draws")
  expect_match(usage, "## S3 method for class 'kesol_fit' as_draws_array(x, latent = FALSE, ...)", fixed = TRUE)
})
