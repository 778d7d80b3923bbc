"""Tessaform on two real data sets that ship with scikit-learn.

Fits TessaformRegressor on the diabetes data and TessaformClassifier on the
breast-cancer data (two classes) and the digits (ten), each on a held-out
split, and prints their scores beside scikit-learn's HistGradientBoosting and
a plain linear model. Then saves the
fitted classifier to a model file, loads it back and checks that the loaded
model predicts exactly as the original.
"""

import os
import tempfile
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.metrics import accuracy_score, log_loss, mean_squared_error, r2_score, roc_auc_score
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import tessaform
from tessaform import TessaformClassifier, TessaformRegressor

SEED = 0


def timed_fit(model, X, y):
    start = time.perf_counter()
    model.fit(X, y)
    return model, time.perf_counter() - start


def regression_rows():
    X, y = load_diabetes(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=SEED)
    models = {
        "Tessaform": TessaformRegressor(),
        "HistGradientBoosting": HistGradientBoostingRegressor(random_state=SEED),
        "Ridge": make_pipeline(StandardScaler(), Ridge()),
    }
    rows = []
    for name, model in models.items():
        model, seconds = timed_fit(model, X_train, y_train)
        pred = model.predict(X_test)
        rmse = float(np.sqrt(mean_squared_error(y_test, pred)))
        rows.append((name, f"{r2_score(y_test, pred):.3f}", f"{rmse:.1f}", f"{seconds * 1000:.0f}"))
    return ("model", "R2", "RMSE", "fit ms"), rows, (len(y_train), len(y_test), X.shape[1])


def classification_rows(load):
    X, y = load(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=SEED, stratify=y)
    models = {
        "Tessaform": TessaformClassifier(),
        "HistGradientBoosting": HistGradientBoostingClassifier(random_state=SEED),
        "LogisticRegression": make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000)),
    }
    rows = []
    for name, model in models.items():
        model, seconds = timed_fit(model, X_train, y_train)
        proba = model.predict_proba(X_test)
        # Two classes: the AUC of the positive class; more: one class against the rest, averaged.
        auc = (
            roc_auc_score(y_test, proba[:, 1])
            if proba.shape[1] == 2
            else roc_auc_score(y_test, proba, multi_class="ovr")
        )
        rows.append(
            (
                name,
                f"{accuracy_score(y_test, model.predict(X_test)):.3f}",
                f"{log_loss(y_test, proba):.3f}",
                f"{auc:.3f}",
                f"{seconds * 1000:.0f}",
            )
        )
    return ("model", "accuracy", "log-loss", "ROC AUC", "fit ms"), rows, (len(y_train), len(y_test), X.shape[1])


def print_table(title, header, rows, shape):
    n_train, n_test, n_features = shape
    print(f"\n{title}: {n_train} training rows, {n_test} held out, {n_features} features")
    widths = [max(len(str(r[i])) for r in (header, *rows)) for i in range(len(header))]

    def line(cells):
        # Names left-aligned, figures right-aligned.
        return "  ".join(
            str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(cells, widths, strict=True))
        )

    print(line(header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row))


def model_file_round_trip():
    X, y = load_breast_cancer(return_X_y=True)
    model = TessaformClassifier().fit(X, y)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "breast_cancer.tfm")
        model.save_model(path)
        size = os.path.getsize(path)
        loaded = tessaform.load_model(path)
    same = np.array_equal(loaded.predict_proba(X), model.predict_proba(X))
    print(
        f"\nModel file: {size:,} bytes ({X.nbytes:,} bytes of training data); "
        f"the loaded model predicts {'exactly as' if same else 'DIFFERENTLY from'} the original"
    )
    if not same:
        raise SystemExit(1)


def main() -> None:
    print(f"tessaform {tessaform.__version__}")
    print("default parameters:", TessaformRegressor().get_params())
    print_table("Diabetes (regression)", *regression_rows())
    print_table("Breast cancer (classification)", *classification_rows(load_breast_cancer))
    print_table("Digits (ten classes)", *classification_rows(load_digits))
    model_file_round_trip()


if __name__ == "__main__":
    main()
