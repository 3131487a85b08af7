# Presmoothing of the second-gap indicators for the "kmpw" estimator.

# Presmoothing for kmpw: the probability that the total time is an observed
# death. A censored first gap censors the total time with certainty, so those
# subjects get 0; for the others it is the fitted P(event2 = 1 | total) of a
# logistic regression of event2 on the total time among them (what
# glm(event2 ~ total, family = binomial, subset = event1 == 1) gives, without
# building a model frame).
presmooth_prob2 <- function(event2, total, event1) {
  prob2 <- numeric(length(event2))
  at_risk <- event1 == 1L
  if (any(at_risk)) {
    fit <- stats::glm.fit(cbind("(Intercept)" = 1, total = total[at_risk]),
                          as.double(event2[at_risk]), family = stats::binomial())
    prob2[at_risk] <- fit$fitted.values
  }
  prob2
}
