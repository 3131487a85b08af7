# Evaluates code with the function `name` of the gaptimes namespace replaced
# by `value`.
with_binding <- function(name, value, code) {
  ns <- asNamespace("gaptimes")
  old <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, value, envir = ns)
  on.exit({
    assign(name, old, envir = ns)
    lockBinding(name, ns)
  })
  force(code)
}
