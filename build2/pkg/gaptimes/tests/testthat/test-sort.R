test_that("sort_dd follows the Shell sort steps among equal keys", {
  r <- call_sort_dd(c(5, 1, 9, 9, 1, 9, 9, 9, 9), 0:8)
  expect_identical(r$keys, c(1, 1, 5, 9, 9, 9, 9, 9, 9))
  expect_identical(r$vals, c(4, 1, 0, 2, 3, 5, 6, 7, 8))
})

test_that("signed zeros count as equal and NaN stops insertion", {
  r <- call_sort_dd(c(2, -0, 0, 1), 0:3)
  expect_identical(r$keys, c(-0, 0, 1, 2))
  expect_identical(1 / r$keys[1:2], c(-Inf, Inf))
  expect_identical(r$vals, c(1, 2, 3, 0))

  r <- call_sort_dd(c(3, NaN, 1), 0:2)
  expect_identical(r$keys, c(3, NaN, 1))
  expect_identical(r$vals, c(0, 1, 2))
})

test_that("gap sequences 4 and 13 order reversed keys", {
  r <- call_sort_dd(4:-5, 0:9)
  expect_identical(r$keys, as.double(-5:4))
  expect_identical(r$vals, as.double(9:0))

  k <- as.double(rev(seq_len(40)))
  r <- call_sort_ddd(k, seq_along(k), -seq_along(k))
  expect_identical(r$keys, as.double(1:40))
  expect_identical(r$vals1, as.double(40:1))
  expect_identical(r$vals2, -as.double(40:1))
})

test_that("short and non-positive lengths touch nothing beyond len", {
  for (len in c(-3L, 0L, 1L)) {
    r <- call_sort_dd(c(3, 2, 1), c(7, 8, 9), len = len)
    expect_identical(r$keys, c(3, 2, 1))
    expect_identical(r$vals, c(7, 8, 9))
  }
  r <- call_sort_dd(c(3, 2, 1, 0), 1:4, len = 3L)
  expect_identical(r$keys, c(1, 2, 3, 0))
  expect_identical(r$vals, c(3, 2, 1, 4))
})

test_that("kernels match the textbook steps on random tied keys", {
  set.seed(42)
  for (L in c(2, 8, 9, 35, 36, 117, 400)) {
    k <- sample(c(0, 1, 2, 2.5, -0), L, replace = TRUE)
    perm <- ref_shell_order(k)
    r <- call_sort_ddd(k, seq_len(L), k * 10)
    expect_identical(r$keys, k[perm])
    expect_identical(r$vals1, as.double(perm))
    expect_identical(r$vals2, k[perm] * 10)
    r2 <- call_sort_dd(k, seq_len(L))
    expect_identical(r2$vals, as.double(perm))
  }
})
