"""scikit-learn's own estimator checks, on both estimators.

Few rounds keep the checks quick; a larger learning rate than the default
keeps the fit of five rounds well above the score the training checks ask
for (R^2 > 0.5, accuracy > 0.83). A second instance of each estimator runs
the checks through the augmented design, the lasso learner, several
partitioners per round and a persistent, refitted partitioner.
"""

from sklearn.utils.estimator_checks import parametrize_with_checks

from tessaform import TessaformClassifier, TessaformRegressor

EXTENDED = dict(
    n_rounds=5,
    learning_rate=0.3,
    base_learner="lasso",
    use_coop_weights=True,
    use_t_feature=True,
    orma_inner_rounds=2,
    refit_interval=2,
    orma_model="fast_tira",
    partition_inner_rounds=2,
)


@parametrize_with_checks(
    [
        TessaformRegressor(n_rounds=5, learning_rate=0.3),
        TessaformClassifier(n_rounds=5, learning_rate=0.3),
        TessaformRegressor(**EXTENDED),
        TessaformClassifier(**EXTENDED),
    ]
)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)
