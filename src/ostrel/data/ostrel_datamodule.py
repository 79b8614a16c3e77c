"""`OstrelDataModule`: train, validation and test datasets with the loaders built from them."""

from typing import Any, Callable, Dict, Optional

import pytorch_lightning as pl
from torch.utils.data import DataLoader, Subset


def _limited(dataset: Any, limit: int) -> Any:
    if dataset is None or len(dataset) <= limit:
        return dataset
    if hasattr(dataset, "select"):  # a `datasets.Dataset` keeps its own type
        return dataset.select(range(limit))
    if isinstance(dataset, list):
        return dataset[:limit]
    return Subset(dataset, range(limit))


class OstrelDataModule(pl.LightningDataModule):
    """Three datasets and the loaders of them.

    Every loader is built with `collate_fn` and `dataloader_args` (batch size, workers, ...);
    keywords given to a loader method override those arguments. The training loader shuffles
    unless told otherwise.
    """

    def __init__(
        self,
        train_ds: Any = None,
        val_ds: Any = None,
        test_ds: Any = None,
        collate_fn: Optional[Callable] = None,
        dataloader_args: Optional[Dict[str, Any]] = None,
    ) -> None:
        super().__init__()
        self.train_dataset = train_ds
        self.val_dataset = val_ds
        self.test_dataset = test_ds
        self.collate_fn = collate_fn
        self.dataloader_args = dict(dataloader_args or {})

    def _loader(self, dataset: Any, split: str, **kwargs: Any) -> DataLoader:
        if dataset is None:
            raise ValueError(f"The data module has no {split} dataset.")
        arguments = {**self.dataloader_args, **kwargs}
        if self.collate_fn is not None:
            arguments.setdefault("collate_fn", self.collate_fn)
        return DataLoader(dataset, **arguments)

    def train_dataloader(self, **kwargs: Any) -> DataLoader:
        kwargs.setdefault("shuffle", True)
        return self._loader(self.train_dataset, "train", **kwargs)

    def val_dataloader(self, **kwargs: Any) -> DataLoader:
        return self._loader(self.val_dataset, "validation", **kwargs)

    def test_dataloader(self, **kwargs: Any) -> DataLoader:
        return self._loader(self.test_dataset, "test", **kwargs)

    def limit_datasets(self, limit: int) -> None:
        """Keep at most the first `limit` samples of each dataset."""
        if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
            raise ValueError(f"The dataset limit must be a positive integer, got {limit!r}.")
        self.train_dataset = _limited(self.train_dataset, limit)
        self.val_dataset = _limited(self.val_dataset, limit)
        self.test_dataset = _limited(self.test_dataset, limit)
