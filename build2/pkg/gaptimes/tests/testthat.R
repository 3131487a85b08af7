library(testthat)
library(gaptimes)

test_check("gaptimes")
