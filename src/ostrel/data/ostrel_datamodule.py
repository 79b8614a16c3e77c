"""The base library's data module: train, validation and test datasets served as loaders."""

from typing import Any, Callable, Dict, Optional

import pytorch_lightning as pl
from torch.utils.data import DataLoader, Dataset, Subset


class OstrelDataModule(pl.LightningDataModule):
    """A Lightning data module over three datasets.

    Each loader is built from its dataset, the shared `collate_fn` and `dataloader_args` (the
    keyword arguments of every `DataLoader`); the training loader shuffles (when it has items). Keyword arguments
    given to a loader method, such as `generator=`, take precedence over `dataloader_args`.
    """

    def __init__(
        self,
        train_ds: Optional[Dataset],
        val_ds: Optional[Dataset],
        test_ds: Optional[Dataset],
        collate_fn: Optional[Callable] = None,
        dataloader_args: Optional[Dict[str, Any]] = None,
    ) -> None:
        super().__init__()
        self.train_dataset = train_ds
        self.val_dataset = val_ds
        self.test_dataset = test_ds
        self.collate_fn = collate_fn
        self.dataloader_args = dict(dataloader_args or {})

    def _loader(self, dataset: Optional[Dataset], shuffle: bool, **kwargs: Any) -> DataLoader:
        if dataset is None:
            raise ValueError("This data module has no dataset for the requested split.")
        args = {"shuffle": shuffle, **self.dataloader_args, **kwargs}
        return DataLoader(dataset, collate_fn=self.collate_fn, **args)

    def train_dataloader(self, **kwargs: Any) -> DataLoader:
        # torch's random sampler refuses an empty dataset; there is nothing to shuffle then
        shuffle = self.train_dataset is not None and len(self.train_dataset) > 0
        return self._loader(self.train_dataset, shuffle, **kwargs)

    def val_dataloader(self, **kwargs: Any) -> DataLoader:
        return self._loader(self.val_dataset, False, **kwargs)

    def test_dataloader(self, **kwargs: Any) -> DataLoader:
        return self._loader(self.test_dataset, False, **kwargs)

    def limit_datasets(self, limit: int) -> None:
        """Keep at most the first `limit` samples of each dataset (an evaluation's budget)."""
        if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
            raise ValueError(f"The dataset limit must be a positive integer, got {limit!r}.")
        self.train_dataset = _limited(self.train_dataset, limit)
        self.val_dataset = _limited(self.val_dataset, limit)
        self.test_dataset = _limited(self.test_dataset, limit)


def _limited(dataset: Optional[Dataset], limit: int) -> Optional[Dataset]:
    if dataset is None or len(dataset) <= limit:
        return dataset
    if hasattr(dataset, "select"):  # a `datasets.Dataset` keeps its own type
        return dataset.select(range(limit))
    if isinstance(dataset, list):
        return dataset[:limit]
    return Subset(dataset, range(limit))
