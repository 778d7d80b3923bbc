"""Tessaform C++ backend — boosted partition-local linear models"""

from typing import Annotated, SupportsIndex, SupportsInt

import numpy as np
from numpy.typing import NDArray

# X: a float64 matrix, referenced in place when Fortran-contiguous; other
# numeric arrays and nested lists are converted by the binding layer.
_Matrix = Annotated[NDArray[np.float64], "[m, n]", "flags.f_contiguous"]
# y: a float64 vector (or an m x 1 matrix).
_Vector = Annotated[NDArray[np.float64], "[m, 1]"]
_StageIndex = SupportsInt | SupportsIndex

class TessaformConfig:
    """Settings of an estimator; every field is read/write."""

    n_rounds: int
    learning_rate: float
    y_weight: float
    orma_min_samples_leaf: int
    orma_n_partitions: int
    base_learner: str
    alpha: float
    min_samples_partition: int
    partition_inner_rounds: int
    orma_inner_rounds: int
    refit_interval: int
    orma_model: str
    use_coop_weights: bool
    use_t_feature: bool
    random_state: int
    def __init__(self) -> None: ...

class PartitionCoeffs:
    """Linear model of one partition in one stage (a read-only snapshot)."""

    @property
    def partition_id(self) -> int: ...
    @property
    def coef(self) -> list[float]: ...
    @property
    def intercept(self) -> float: ...
    @property
    def fallback(self) -> bool: ...
    @property
    def n_samples(self) -> int: ...

class CppTessaformRegressor:
    def __init__(self, cfg: TessaformConfig = ...) -> None: ...
    def fit(self, X: _Matrix, y: _Vector) -> CppTessaformRegressor:
        """Fit the boosted partition-local Ridge model."""
    def predict(self, X: _Matrix) -> NDArray[np.float64]:
        """Predict continuous values. Returns ndarray (n,)."""
    def is_fitted(self) -> bool: ...
    def intercept(self) -> float: ...
    def n_stages(self) -> int: ...
    def get_stage_coeffs(self, stage_idx: _StageIndex) -> list[PartitionCoeffs]: ...
    def get_stage_partition_ids(self, stage_idx: _StageIndex) -> list[int]: ...
    def apply_stage(self, stage_idx: _StageIndex, X: _Matrix) -> list[int]: ...

class CppTessaformClassifier:
    def __init__(self, cfg: TessaformConfig = ...) -> None: ...
    def fit(self, X: _Matrix, y: _Vector) -> CppTessaformClassifier:
        """Fit the boosted logistic classifier (y must be 0/1 float)."""
    def predict(self, X: _Matrix) -> NDArray[np.float64]:
        """Predict 0/1 labels. Returns ndarray (n,)."""
    def predict_proba(self, X: _Matrix) -> NDArray[np.float64]:
        """Predict class-1 probabilities (sigmoid of raw scores). Returns ndarray (n,)."""
    def is_fitted(self) -> bool: ...
    def n_stages(self) -> int: ...
    def get_stage_coeffs(self, stage_idx: _StageIndex) -> list[PartitionCoeffs]: ...
    def get_stage_partition_ids(self, stage_idx: _StageIndex) -> list[int]: ...
    def apply_stage(self, stage_idx: _StageIndex, X: _Matrix) -> list[int]: ...
