"""Tessaform: gradient-boosted partition-local linear models.

scikit-learn estimators over the native ``_tessaform_cpp`` module:
:class:`TessaformRegressor` and :class:`TessaformClassifier`.
"""

from ._classifier import TessaformClassifier
from ._regressor import TessaformRegressor

__version__ = "0.1.0"

__all__ = ["TessaformClassifier", "TessaformRegressor", "__version__"]
