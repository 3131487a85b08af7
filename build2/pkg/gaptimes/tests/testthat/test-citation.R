test_that("citation() gives a complete entry, without warnings", {
  expect_no_warning(cit <- citation("gaptimes"))
  desc <- utils::packageDescription("gaptimes")
  expect_length(cit, 1L)
  expect_identical(cit$year, substr(desc$Date, 1L, 4L))
  expect_identical(cit$note, paste("R package version", desc$Version))
  expect_identical(format(cit$author), "gaptimes authors")
  # one line, even where R CMD build has wrapped the Title of DESCRIPTION
  expect_identical(cit$title, paste("gaptimes:", gsub("[[:space:]]+", " ", desc$Title)))
  expect_match(cit$title, "^[^\n]*Successive Gap Times$")
  expect_no_warning(out <- capture.output(print(cit, bibtex = TRUE)))
  expect_true(any(grepl("author = {{gaptimes authors}}", out, fixed = TRUE)))
  expect_false(any(grepl("????", out, fixed = TRUE)))
})
