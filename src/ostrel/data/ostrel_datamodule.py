"""The base library's data module: train, validation and test datasets served as loaders."""

from typing import Any, Callable, Dict, Optional

import pytorch_lightning as pl
from torch.utils.data import DataLoader, Dataset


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
