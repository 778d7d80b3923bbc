"""Tessaform: gradient-boosted partition-local linear models.

scikit-learn estimators :class:`TessaformRegressor` and
:class:`TessaformClassifier`, and :func:`load_model` /
:func:`load_model_from_bytes` for the models they save.
"""

from ._classifier import TessaformClassifier
from ._model_file import load_model, load_model_from_bytes
from ._regressor import TessaformRegressor
from ._version import __version__

__all__ = ["TessaformClassifier", "TessaformRegressor", "__version__", "load_model", "load_model_from_bytes"]
