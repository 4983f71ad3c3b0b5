library(testthat)
library(KESOL)

test_check("KESOL")
