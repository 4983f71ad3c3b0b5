# Library errors: the condition raised and the text echoed to the console.

catch_error <- function(expr) {
  cond <- NULL
  echo <- capture.output(cond <- tryCatch({
    expr
    NULL
  }, error = identity))
  list(cond = cond, echo = paste(echo, collapse = "\n"))
}

expect_kesol_error <- function(expr, message, cls, echo = TRUE) {
  r <- catch_error(expr)
  expect_identical(class(r$cond), c(cls, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(r$cond), message)
  if (echo) expect_match(r$echo, paste0("error: ", message), fixed = TRUE)
}
